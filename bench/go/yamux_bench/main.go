// yamux_bench: hashicorp/yamux client and server in one process, measured the
// same way as bench/mux_bench.cpp measures ours: throughput of 1 and 64
// streams over a Unix socket pair and loopback TCP, and the round-trip time
// of a 64-byte request and reply on one stream. One result per line:
//
//	<name> <value> <unit>
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"sort"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

const total = 256 << 20 // bytes per throughput run, over all streams
const chunk = 64 << 10

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.EnableKeepAlive = false
	c.LogOutput = io.Discard
	return c
}

func socketPair() (net.Conn, net.Conn) {
	fds, err := syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_STREAM, 0)
	if err != nil {
		panic(err)
	}
	a, _ := net.FileConn(os.NewFile(uintptr(fds[0]), "a"))
	b, _ := net.FileConn(os.NewFile(uintptr(fds[1]), "b"))
	return a, b
}

func tcpPair() (net.Conn, net.Conn) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	defer l.Close()
	ch := make(chan net.Conn)
	go func() {
		c, _ := l.Accept()
		ch <- c
	}()
	a, err := net.Dial("tcp", l.Addr().String())
	if err != nil {
		panic(err)
	}
	return a, <-ch
}

func sessions(pair func() (net.Conn, net.Conn)) (*yamux.Session, *yamux.Session) {
	a, b := pair()
	c, _ := yamux.Client(a, config())
	s, _ := yamux.Server(b, config())
	return c, s
}

// Client streams write, server streams read and discard; MiB/s of payload.
func throughput(pair func() (net.Conn, net.Conn), streams int) float64 {
	c, s := sessions(pair)
	defer c.Close()
	defer s.Close()
	per := total / streams
	var wg sync.WaitGroup
	wg.Add(streams)
	go func() {
		for i := 0; i < streams; i++ {
			st, err := s.AcceptStream()
			if err != nil {
				panic(err)
			}
			go func() {
				defer wg.Done()
				io.CopyN(io.Discard, st, int64(per))
			}()
		}
	}()
	buf := make([]byte, chunk)
	start := time.Now()
	for i := 0; i < streams; i++ {
		st, err := c.OpenStream()
		if err != nil {
			panic(err)
		}
		go func() {
			for sent := 0; sent < per; sent += chunk {
				if _, err := st.Write(buf); err != nil {
					return // the run is over
				}
			}
		}()
	}
	wg.Wait()
	return float64(total) / (1 << 20) / time.Since(start).Seconds()
}

func rtt(pair func() (net.Conn, net.Conn), rounds int) (time.Duration, time.Duration) {
	c, s := sessions(pair)
	defer c.Close()
	defer s.Close()
	go func() {
		st, _ := s.AcceptStream()
		buf := make([]byte, 64)
		for {
			if _, err := io.ReadFull(st, buf); err != nil {
				return
			}
			st.Write(buf)
		}
	}()
	st, _ := c.OpenStream()
	buf := make([]byte, 64)
	times := make([]time.Duration, rounds)
	for i := range times {
		t := time.Now()
		st.Write(buf)
		if _, err := io.ReadFull(st, buf); err != nil {
			panic(err)
		}
		times[i] = time.Since(t)
	}
	sort.Slice(times, func(i, j int) bool { return times[i] < times[j] })
	return times[rounds/2], times[rounds*99/100]
}

// CPU seconds (user and system) this process has used.
func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Sec+ru.Stime.Sec) + float64(ru.Utime.Usec+ru.Stime.Usec)/1e6
}

func main() {
	for _, t := range []struct {
		name string
		pair func() (net.Conn, net.Conn)
	}{{"unix", socketPair}, {"tcp", tcpPair}} {
		for _, n := range []int{1, 64} {
			best := 0.0
			cpu0 := cpuSeconds()
			for r := 0; r < 3; r++ {
				if v := throughput(t.pair, n); v > best {
					best = v
				}
			}
			cpu := cpuSeconds() - cpu0
			fmt.Printf("throughput/%s/%d %.0f MiB/s\n", t.name, n, best)
			fmt.Printf("cpu/%s/%d %.0f ms/GiB\n", t.name, n, cpu*1000/(3*float64(total)/(1<<30)))
		}
		p50, p99 := rtt(t.pair, 20000)
		fmt.Printf("rtt64/%s/p50 %.1f us\n", t.name, float64(p50.Nanoseconds())/1000)
		fmt.Printf("rtt64/%s/p99 %.1f us\n", t.name, float64(p99.Nanoseconds())/1000)
	}
}

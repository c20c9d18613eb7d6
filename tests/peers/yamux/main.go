// yamux_peer: the independent multiplexer peer of the tunnel tests, built on
// hashicorp/yamux. It dials the test's listener and plays one scenario:
//
//	yamux_peer <mode> <tcp address> [args...]
//
// It exits 0 when the scenario saw what it expected and prints why otherwise.
package main

import (
	"bytes"
	"crypto/sha256"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.EnableKeepAlive = false
	c.ConnectionWriteTimeout = 30 * time.Second
	c.LogOutput = os.Stderr
	return c
}

func fail(format string, args ...interface{}) {
	fmt.Printf("FAIL "+format+"\n", args...)
	os.Exit(1)
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		fail("bad number %q", s)
	}
	return n
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: yamux_peer <mode> <address> [args]")
	}
	mode, addr, args := os.Args[1], os.Args[2], os.Args[3:]
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		fail("dial: %v", err)
	}
	switch mode {
	case "server-echo":
		serverEcho(server(conn))
	case "server-noaccept":
		s := server(conn)
		<-s.CloseChan()
	case "server-close":
		s := server(conn)
		time.Sleep(100 * time.Millisecond)
		s.Close()
	case "client-echo":
		clientEcho(client(conn), atoi(args[0]), atoi(args[1]))
	case "client-many":
		clientMany(client(conn), atoi(args[0]))
	case "client-stall":
		clientStall(client(conn), atoi(args[0]))
	case "client-ping":
		s := client(conn)
		for i := 0; i < 3; i++ {
			if _, err := s.Ping(); err != nil {
				fail("ping %d: %v", i, err)
			}
		}
		s.Close()
	case "client-finrst":
		clientFinRst(client(conn))
	case "client-close":
		s := client(conn)
		st, err := s.OpenStream()
		if err != nil {
			fail("open: %v", err)
		}
		st.Write([]byte("x"))
		time.Sleep(100 * time.Millisecond)
		s.Close()
	default:
		fail("unknown mode %q", mode)
	}
	fmt.Println("OK")
}

func server(conn net.Conn) *yamux.Session {
	s, err := yamux.Server(conn, config())
	if err != nil {
		fail("server: %v", err)
	}
	return s
}

func client(conn net.Conn) *yamux.Session {
	s, err := yamux.Client(conn, config())
	if err != nil {
		fail("client: %v", err)
	}
	return s
}

// Echoes every stream until the connection ends.
func serverEcho(s *yamux.Session) {
	for {
		st, err := s.AcceptStream()
		if err != nil {
			return
		}
		go func() {
			io.Copy(st, st)
			st.Close()
		}()
	}
}

// Opens n streams, sends size random bytes on each, and checks the echo.
func clientEcho(s *yamux.Session, n, size int) {
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		st, err := s.OpenStream()
		if err != nil {
			fail("open %d: %v", i, err)
		}
		data := make([]byte, size)
		rand.New(rand.NewSource(int64(i))).Read(data)
		want := sha256.Sum256(data)
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			go func() {
				if _, err := st.Write(data); err != nil {
					errs <- fmt.Errorf("write %d: %v", i, err)
				}
			}()
			// This yamux reads end of stream as soon as its own side is
			// closed, so the stream is closed only after the whole echo.
			got := make([]byte, size)
			if _, err := io.ReadFull(st, got); err != nil {
				errs <- fmt.Errorf("read %d: %v", i, err)
				return
			}
			if sha256.Sum256(got) != want {
				errs <- fmt.Errorf("stream %d: echo differs", i)
			}
			st.Close()
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	s.Close()
}

// Opens n streams; every one but the last must echo, the last must be reset.
func clientMany(s *yamux.Session, n int) {
	streams := make([]*yamux.Stream, n)
	for i := range streams {
		st, err := s.OpenStream()
		if err != nil {
			fail("open %d: %v", i, err)
		}
		streams[i] = st
	}
	for i, st := range streams {
		st.SetDeadline(time.Now().Add(10 * time.Second))
		_, werr := st.Write([]byte("ping"))
		buf := make([]byte, 4)
		_, rerr := io.ReadFull(st, buf)
		if i < n-1 {
			if werr != nil || rerr != nil || !bytes.Equal(buf, []byte("ping")) {
				fail("stream %d: write %v read %v", i, werr, rerr)
			}
		} else if rerr != yamux.ErrConnectionReset {
			fail("stream %d beyond the limit: read %v, want reset", i, rerr)
		}
	}
	s.Close()
}

// Opens n streams nobody accepts; a ping must then stall until the test
// accepts one.
func clientStall(s *yamux.Session, n int) {
	for i := 0; i < n; i++ {
		if _, err := s.OpenStream(); err != nil {
			fail("open %d: %v", i, err)
		}
	}
	done := make(chan error, 1)
	go func() {
		_, err := s.Ping()
		done <- err
	}()
	select {
	case err := <-done:
		fail("ping answered while %d streams wait for accept (%v)", n, err)
	case <-time.After(500 * time.Millisecond):
	}
	fmt.Println("stalled")
	select {
	case err := <-done:
		if err != nil {
			fail("ping after accept: %v", err)
		}
	case <-time.After(10 * time.Second):
		fail("ping still unanswered after accept")
	}
	s.Close()
}

// Stream 1: "bye" and FIN in, then "hello" and FIN out. Stream 2: reset by
// the test.
func clientFinRst(s *yamux.Session) {
	a, err := s.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	a.SetDeadline(time.Now().Add(10 * time.Second))
	got, err := io.ReadAll(a)
	if err != nil || string(got) != "bye" {
		fail("stream 1: %q, %v", got, err)
	}
	a.Write([]byte("hello"))
	a.Close()
	b, err := s.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	b.SetDeadline(time.Now().Add(10 * time.Second))
	if _, err := b.Read(make([]byte, 1)); err != yamux.ErrConnectionReset {
		fail("stream 2: read %v, want reset", err)
	}
	s.Close()
}

package main

// A relay behind a link of its own: small or large socket buffers (the
// environment variable RELAY_RCVBUF, in bytes, sets the receive buffer of
// every connection the relay accepts), and a link that passes bytes for a
// while and then stops for a while, again and again (the pauses command),
// as a congested or flapping path does. With the rate command these make the
// relay's kernel acknowledge the host's bytes in steps seconds apart.

import (
	"errors"
	"net"
	"os"
	"strconv"
	"sync"
	"syscall"
	"time"
)

// tuneListener gives the listening socket the receive buffer RELAY_RCVBUF
// names; accepted connections inherit it, window scale included.
func tuneListener(ln net.Listener) {
	v := os.Getenv("RELAY_RCVBUF")
	if v == "" {
		return
	}
	size, err := strconv.Atoi(v)
	if err != nil || size <= 0 {
		emit("error", map[string]any{"text": "RELAY_RCVBUF: " + v})
		return
	}
	raw, err := ln.(*net.TCPListener).SyscallConn()
	if err != nil {
		emit("error", map[string]any{"text": err.Error()})
		return
	}
	_ = raw.Control(func(fd uintptr) {
		if err := syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_RCVBUF, size); err != nil {
			emit("error", map[string]any{"text": "SO_RCVBUF: " + err.Error()})
		}
	})
}

// The pauses of the link: while one lasts, the connection is not read.
var link struct {
	mu   sync.Mutex
	stop chan struct{}
}

func init() {
	// pauses <pass ms> <stop ms>: read for the first, then nothing for the
	// second, over and over, until "pauses 0 0".
	commands["pauses"] = func(args []string) error {
		if len(args) != 2 {
			return errors.New("pauses <pass ms> <stop ms>")
		}
		pass, err1 := strconv.Atoi(args[0])
		stop, err2 := strconv.Atoi(args[1])
		if err1 != nil || err2 != nil || pass < 0 || stop < 0 {
			return errors.New("pauses <pass ms> <stop ms>")
		}
		g := current.gated
		if g == nil {
			return errors.New("no session")
		}
		link.mu.Lock()
		defer link.mu.Unlock()
		if link.stop != nil {
			close(link.stop)
			link.stop = nil
		}
		if pass == 0 || stop == 0 {
			return nil
		}
		done := make(chan struct{})
		link.stop = done
		go func() {
			for {
				select {
				case <-done:
					return
				case <-time.After(time.Duration(pass) * time.Millisecond):
				}
				g.gate.Lock()
				emit("link_paused", nil)
				select {
				case <-done:
				case <-time.After(time.Duration(stop) * time.Millisecond):
				}
				g.gate.Unlock()
				emit("link_resumed", nil)
			}
		}()
		return nil
	}
}

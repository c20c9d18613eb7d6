package main

// Relays that stop making progress: one that never answers the WebSocket
// upgrade or the session handshake (the -hang flag), and one that reads the
// connection at a fixed rate (the throttle command).

import (
	"errors"
	"flag"
	"strconv"
	"sync"
	"time"
)

var hang = flag.String("hang", "", `never answer at this step: "upgrade" (the request is read) or "handshake" (the hello is read)`)

// hangAt blocks the connection's handler for good when -hang names `step`;
// the host's end of the connection stays open until the host gives up.
func hangAt(step string) {
	if *hang != step {
		return
	}
	emit("hung", map[string]any{"step": step})
	select {}
}

// The rate at which the yamux side reads the connection, in bytes per
// second; 0 reads as fast as the bytes come.
var pacing struct {
	sync.Mutex
	rate int
	next time.Time
}

// pace waits for the read's turn and returns the part of `p` it may fill, so
// that reads take `rate` bytes a second, a sixteenth of a second's worth at a
// time.
func pace(p []byte) []byte {
	pacing.Lock()
	rate := pacing.rate
	if rate == 0 {
		pacing.Unlock()
		return p
	}
	chunk := rate / 16
	if chunk < 1 {
		chunk = 1
	}
	now := time.Now()
	if pacing.next.Before(now) {
		pacing.next = now
	}
	wait := pacing.next.Sub(now)
	pacing.next = pacing.next.Add(time.Duration(chunk) * time.Second / time.Duration(rate))
	pacing.Unlock()
	time.Sleep(wait)
	if len(p) > chunk {
		p = p[:chunk]
	}
	return p
}

func init() {
	commands["throttle"] = func(args []string) error {
		if len(args) != 1 {
			return errors.New("throttle <bytes per second>")
		}
		rate, err := strconv.Atoi(args[0])
		if err != nil || rate < 0 {
			return errors.New("throttle <bytes per second>")
		}
		pacing.Lock()
		pacing.rate = rate
		pacing.Unlock()
		return nil
	}
}

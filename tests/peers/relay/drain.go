package main

// A relay that reads its connection slowly, as one draining before a restart
// may: the host's writes back up behind the rate, and its downloads keep
// moving, slowly, for as long as they last.

import (
	"errors"
	"strconv"
	"sync"
	"time"
)

// readRate paces the reads of the connection to a number of bytes a second
// (0: as fast as they come).
type readRate struct {
	mu    sync.Mutex
	rate  int64
	since time.Time
	taken int64
}

// The most one paced read takes: small enough that the pace stays even.
const pacedReadMax = 16384

const pacedBurst = 100 * time.Millisecond

// before waits until the pace allows another read and returns how much of p
// it may fill.
func (r *readRate) before(p []byte) []byte {
	r.mu.Lock()
	if r.rate <= 0 {
		r.mu.Unlock()
		return p
	}
	// The instant at which the bytes taken so far were due; a quiet spell
	// earns no burst beyond a tenth of a second's worth.
	due := r.since.Add(time.Duration(r.taken * int64(time.Second) / r.rate))
	if late := time.Since(due) - pacedBurst; late > 0 {
		r.since = r.since.Add(late)
		due = due.Add(late)
	}
	r.mu.Unlock()
	if wait := time.Until(due); wait > 0 {
		time.Sleep(wait)
	}
	if len(p) > pacedReadMax {
		p = p[:pacedReadMax]
	}
	return p
}

func (r *readRate) after(n int) {
	r.mu.Lock()
	r.taken += int64(n)
	r.mu.Unlock()
}

func (r *readRate) set(rate int64) {
	r.mu.Lock()
	r.rate, r.since, r.taken = rate, time.Now(), 0
	r.mu.Unlock()
}

// One pace for every connection the relay serves, kept across reconnects.
var pace readRate

func init() {
	// rate <bytes per second>: read the connection at most this fast (0: no limit)
	commands["rate"] = func(args []string) error {
		if len(args) != 1 {
			return errors.New("rate <bytes per second>")
		}
		n, err := strconv.ParseInt(args[0], 10, 64)
		if err != nil || n < 0 {
			return errors.New("rate <bytes per second>")
		}
		pace.set(n)
		return nil
	}
}

package main

// A relay that reads one stream slowly while the others run at full speed:
// its window comes back in the steps yamux grants (half the window once the
// reader has taken that much), as far apart as the pace makes them.

import (
	"errors"
	"strconv"
)

func init() {
	// read_rate <stream> <bytes per second>: read this stream at most this
	// fast (0: no limit)
	commands["read_rate"] = func(args []string) error {
		if len(args) != 2 {
			return errors.New("read_rate <stream> <bytes per second>")
		}
		n, err := strconv.ParseInt(args[1], 10, 64)
		if err != nil || n < 0 {
			return errors.New("read_rate <stream> <bytes per second>")
		}
		return withReader(args[:1], func(r *reader) { r.rate.set(n) })
	}
}

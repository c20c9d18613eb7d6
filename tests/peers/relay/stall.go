package main

// Relays that stop making progress: one that never answers the WebSocket
// upgrade or the session handshake (the -hang flag). One that reads the
// connection slowly is the rate command's (drain.go).

import "flag"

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

// A reference host for daemon_path, built only from Go's standard library
// (crypto/tls, crypto/ed25519), gorilla websocket and hashicorp yamux. It does
// what corvind's data path does and no more: it dials the relay, runs the
// host's side of the session handshake (signing with a throwaway key), opens
// the control stream and serves every data stream the relay opens by relaying
// it to one workload port over TCP. A stream's first record must be an open
// frame whose payload names the workspace and channel; data frames' payloads
// then go to the workload, and a close frame or the stream's end shuts down
// the workload's input; the workload's output comes back in data frames of up
// to 16 KiB, followed by a close frame once the workload's side ends.
//
// Usage:
//
//	go_host -relay ws://127.0.0.1:PORT/ -port WORKLOAD_PORT [-ca ca.pem] [-daemon UUID]
package main

import (
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strconv"
	"strings"

	"corvind.test/records"
	"corvind.test/wsconn"
	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// The domain label the host signs in front of its daemon id and the nonce.
const sessionChallengeLabel = "velmora-relay-session-proof"

const (
	streamFrameCap = 16 << 20
	relayChunk     = 16384
	streamWindow   = 256 << 10
)

var (
	relayURL = flag.String("relay", "", "relay URL (ws:// or wss://)")
	port     = flag.Int("port", 0, "the workload's TCP port on 127.0.0.1")
	caFile   = flag.String("ca", "", "CA to trust for wss:// (PEM); default: the system's roots")
	daemonID = flag.String("daemon", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "daemon id claimed in the hello")
)

// ---- session handshake ------------------------------------------------------

// byteList writes bytes as a JSON array of numbers, as the handshake wants.
type byteList []byte

func (b byteList) MarshalJSON() ([]byte, error) {
	parts := make([]string, len(b))
	for i, v := range b {
		parts[i] = strconv.Itoa(int(v))
	}
	return []byte("[" + strings.Join(parts, ",") + "]"), nil
}

// writeJSONFrame writes v as one handshake frame.
func writeJSONFrame(w io.Writer, v any) error {
	body, err := json.Marshal(v)
	if err != nil {
		return err
	}
	return records.WriteHandshakeFrame(w, body)
}

func parseUUID(s string) ([]byte, error) {
	b, err := hex.DecodeString(strings.ReplaceAll(s, "-", ""))
	if err != nil || len(b) != 16 {
		return nil, fmt.Errorf("bad uuid %q", s)
	}
	return b, nil
}

// handshake: hello, challenge, proof, outcome. Reads exactly two frames, so
// whatever follows stays in the connection for the multiplexer.
func handshake(c io.ReadWriter, id string) error {
	idBytes, err := parseUUID(id)
	if err != nil {
		return err
	}
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return err
	}
	if err := writeJSONFrame(c, map[string]any{"daemon_id": id, "pubkey_bytes": byteList(pub)}); err != nil {
		return err
	}
	body, err := records.ReadHandshakeFrame(c)
	if err != nil {
		return err
	}
	var challenge struct {
		Nonce []int `json:"nonce"`
	}
	if err := json.Unmarshal(body, &challenge); err != nil || len(challenge.Nonce) != 32 {
		return fmt.Errorf("expected a challenge, got %s", body)
	}
	msg := append([]byte(sessionChallengeLabel), 0)
	msg = append(msg, idBytes...)
	for _, v := range challenge.Nonce {
		msg = append(msg, byte(v))
	}
	if err := writeJSONFrame(c, map[string]any{"signature_bytes": byteList(ed25519.Sign(priv, msg))}); err != nil {
		return err
	}
	if body, err = records.ReadHandshakeFrame(c); err != nil {
		return err
	}
	var outcome struct {
		Outcome string `json:"outcome"`
	}
	if err := json.Unmarshal(body, &outcome); err != nil || outcome.Outcome != "accepted" {
		return fmt.Errorf("not accepted: %s", body)
	}
	return nil
}

// ---- stream framing -----------------------------------------------------------

func closeRecord(stream uint32) []byte {
	h := records.HeaderText(stream, "close")
	rec := make([]byte, 8+len(h))
	records.PutRecordHead(rec, h, 0)
	return rec
}

// ---- data streams ---------------------------------------------------------------

// toWorkload: data payloads to the workload until a close frame, the
// stream's end or a failure; then the workload's input is shut down.
func toWorkload(st *yamux.Stream, conn *net.TCPConn, buf []byte) {
	for {
		f, err := records.ReadRecord(st, &buf, streamFrameCap)
		if err != nil || f.Kind == "close" {
			break
		}
		if f.Kind != "data" || len(f.Payload) == 0 {
			continue
		}
		if _, err := conn.Write(f.Payload); err != nil {
			break
		}
	}
	_ = conn.CloseWrite()
}

// toRelay: each read lands in the payload area of one record, the prefix and
// header already in front of it; a close frame follows the workload's end.
func toRelay(conn *net.TCPConn, st *yamux.Stream, stream uint32) {
	h := records.HeaderText(stream, "data")
	off := 8 + len(h)
	rec := make([]byte, off+relayChunk)
	for {
		n, err := conn.Read(rec[off:])
		if n > 0 {
			records.PutRecordHead(rec, h, n)
			if _, werr := st.Write(rec[:off+n]); werr != nil {
				return
			}
		}
		if err != nil {
			break
		}
	}
	_, _ = st.Write(closeRecord(stream))
}

func serveStream(st *yamux.Stream) {
	defer st.Close()
	var buf []byte
	first, err := records.ReadRecord(st, &buf, streamFrameCap)
	if err != nil {
		return
	}
	if first.Kind != "open" {
		log.Printf("data stream did not open with an open frame (got %s)", first.Kind)
		return
	}
	var open struct {
		Workspace string `json:"workspace"`
		Channel   string `json:"channel"`
	}
	if err := json.Unmarshal(first.Payload, &open); err != nil || open.Workspace == "" {
		log.Printf("bad open frame: %s", first.Payload)
		return
	}
	if open.Channel != "http" && open.Channel != "file" && open.Channel != "ws" {
		_, _ = st.Write(closeRecord(first.Stream))
		return
	}
	conn, err := net.DialTCP("tcp", nil, &net.TCPAddr{IP: net.IPv4(127, 0, 0, 1), Port: *port})
	if err != nil {
		log.Printf("connect workspace server on 127.0.0.1:%d: %v", *port, err)
		return
	}
	defer conn.Close()
	_ = conn.SetNoDelay(true)
	done := make(chan struct{})
	go func() {
		toWorkload(st, conn, buf)
		close(done)
	}()
	toRelay(conn, st, first.Stream)
	<-done
}

func main() {
	flag.Parse()
	log.SetFlags(0)
	log.SetPrefix("go_host: ")
	if *relayURL == "" || *port == 0 {
		log.Fatal("usage: go_host -relay URL -port WORKLOAD_PORT [-ca ca.pem] [-daemon UUID]")
	}
	dialer := websocket.Dialer{}
	if strings.HasPrefix(*relayURL, "wss://") {
		cfg := &tls.Config{MinVersion: tls.VersionTLS12}
		if *caFile != "" {
			pem, err := os.ReadFile(*caFile)
			if err != nil {
				log.Fatal(err)
			}
			pool := x509.NewCertPool()
			if !pool.AppendCertsFromPEM(pem) {
				log.Fatalf("no certificate in %s", *caFile)
			}
			cfg.RootCAs = pool
		}
		dialer.TLSClientConfig = cfg
	}
	ws, _, err := dialer.Dial(*relayURL, nil)
	if err != nil {
		log.Fatal(err)
	}
	if tcp, ok := ws.UnderlyingConn().(*net.TCPConn); ok {
		_ = tcp.SetNoDelay(true)
	}
	conn := wsconn.New(ws)
	if err := handshake(conn, *daemonID); err != nil {
		log.Fatal("handshake: ", err)
	}

	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	cfg.EnableKeepAlive = false // the host's liveness travels on the control stream
	cfg.MaxStreamWindowSize = streamWindow
	session, err := yamux.Client(conn, cfg)
	if err != nil {
		log.Fatal(err)
	}
	// The control stream: the first client stream, as the host opens it. The
	// bench never sends on it; whatever comes is drained.
	control, err := session.OpenStream()
	if err != nil {
		log.Fatal("control stream: ", err)
	}
	go func() { _, _ = io.Copy(io.Discard, control) }()
	for {
		st, err := session.AcceptStream()
		if err != nil {
			return
		}
		go serveStream(st)
	}
}

// A relay for tests: a WebSocket server (plain or TLS) that speaks the relay
// session handshake and then serves yamux over the Binary message payloads,
// built only from gorilla websocket, hashicorp yamux and Go's standard library.
//
// It serves one connection at a time and is driven by line commands on stdin;
// it reports what happens as JSON lines on stdout (one object per line, the key
// "event" names it). Flags choose the handshake's behaviour.
//
// Commands (add a new one to the `commands` table):
//
//	open                     open a stream from the relay side; reports "opened"
//	send <stream> <hex>      write bytes on a stream
//	close_stream <stream>    close a stream
//	half_close <stream>      send a stream's FIN beneath yamux: the host sees the
//	                         relay's side closed while the relay still reads
//	                         it (yamux's own Close also ends its reads)
//	ws_ping                  send a WebSocket Ping
//	ws_ping_flood <n>        send n WebSocket Pings of 125 bytes, in the background
//	stall                    stop reading the connection at all (no yamux, no Pongs)
//	ws_close                 send a WebSocket Close and stop writing
//	drop                     close the TCP connection at once
//	raw <hex>                write bytes as one Binary message, beneath yamux
//	ws_raw <hex>             write bytes on the TCP connection, beneath the WebSocket
//	hold <stream>            stop reading a stream (its window fills up)
//	resume <stream>          read it again
//	sink <stream>            count a stream's bytes instead of reporting them
//	count <stream>           report the bytes a sink has taken; "count"
//	ping_flood <n>           send n yamux pings at once; reports "pinged"
//	go_away                  send a yamux GoAway (normal) and keep the connection
//	rate <n>                 read the connection at most n bytes a second (0: no limit)
//	pauses <pass> <stop>     read for <pass> ms, then nothing for <stop> ms, again and again (link.go)
//	read_rate <stream> <n>   read one stream at most n bytes a second (0: no limit)
//	quit                     exit
//
// The environment variable RELAY_STREAM_WINDOW, when set, is the largest
// window (in bytes) the relay grants a stream (yamux MaxStreamWindowSize), as
// relays that grow their windows do; the default is yamux's 256 KiB.
//
// Events: listening {port}, client_hello {server_name, cipher_suites, curves,
// alpn, versions}, upgrade {target, host, headers}, hung {step}, hello {daemon_id, pubkey},
// proof {verified}, session, stream {stream}, opened {stream}, data {stream,
// hex}, eof {stream}, pong, disconnected, error {text}, count {stream, bytes,
// eof, reset}, pinged {ok, failed}.
package main

import (
	"bufio"
	"crypto/ed25519"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"corvind.test/wsconn"
	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// The domain label the host signs in front of its daemon id and our nonce.
const sessionChallengeLabel = "velmora-relay-session-proof"

var (
	listen      = flag.String("listen", "127.0.0.1:0", "listen address")
	certFile    = flag.String("tls-cert", "", "serve TLS with this certificate chain (PEM)")
	keyFile     = flag.String("tls-key", "", "private key of -tls-cert (PEM)")
	upgradeCode = flag.Int("upgrade-status", 0, "answer the upgrade with this HTTP status instead")
	rejectHello = flag.String("reject-hello", "", "reject right after the hello with this reason")
	rejectProof = flag.String("reject-proof", "", "reject after the proof with this reason")
	assignID    = flag.String("assign-id", "", "assign this daemon id instead of the claimed one")
	orgID       = flag.String("org", "org-test", "org id to assign")
	trailingHex = flag.String("trailing", "", "bytes sent in the same message as the accepted outcome")
)

var out = struct {
	sync.Mutex
	enc *json.Encoder
}{enc: json.NewEncoder(os.Stdout)}

func emit(event string, fields map[string]any) {
	if fields == nil {
		fields = map[string]any{}
	}
	fields["event"] = event
	out.Lock()
	defer out.Unlock()
	_ = out.enc.Encode(fields)
}

func readFrame(r io.Reader) ([]byte, error) {
	var prefix [4]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(prefix[:])
	if n > 65536 {
		return nil, fmt.Errorf("handshake frame of %d bytes", n)
	}
	body := make([]byte, n)
	_, err := io.ReadFull(r, body)
	return body, err
}

func frameBytes(v any) []byte {
	body, _ := json.Marshal(v)
	buf := make([]byte, 4, 4+len(body))
	binary.BigEndian.PutUint32(buf, uint32(len(body)))
	return append(buf, body...)
}

// byteList writes bytes as a JSON array of numbers, as the handshake wants.
type byteList []byte

func (b byteList) MarshalJSON() ([]byte, error) {
	parts := make([]string, len(b))
	for i, v := range b {
		parts[i] = strconv.Itoa(int(v))
	}
	return []byte("[" + strings.Join(parts, ",") + "]"), nil
}

func rejected(reason string) map[string]any {
	return map[string]any{"outcome": "rejected", "detail": map[string]any{"reason": reason}}
}

// handshake runs the relay side; it returns nil once the host is accepted.
func handshake(c *wsconn.Conn) error {
	body, err := readFrame(c)
	if err != nil {
		return err
	}
	var hello struct {
		DaemonID string `json:"daemon_id"`
		Pubkey   []int  `json:"pubkey_bytes"`
	}
	if err := json.Unmarshal(body, &hello); err != nil {
		return err
	}
	pub := make([]byte, len(hello.Pubkey))
	for i, v := range hello.Pubkey {
		pub[i] = byte(v)
	}
	emit("hello", map[string]any{"daemon_id": hello.DaemonID, "pubkey": hex.EncodeToString(pub), "raw": string(body)})
	hangAt("handshake")
	if *rejectHello != "" {
		_, err := c.Write(frameBytes(rejected(*rejectHello)))
		if err != nil {
			return err
		}
		return errors.New("rejected hello")
	}
	id, err := parseUUID(hello.DaemonID)
	if err != nil || len(pub) != ed25519.PublicKeySize {
		return fmt.Errorf("bad hello: %v", err)
	}
	nonce := make([]byte, 32)
	for i := range nonce {
		nonce[i] = byte(i*7 + 3)
	}
	// The challenge goes out as one message, prefix and body joined.
	if _, err := c.Write(frameBytes(map[string]any{"nonce": byteList(nonce)})); err != nil {
		return err
	}
	body, err = readFrame(c)
	if err != nil {
		return err
	}
	var proof struct {
		Signature []int `json:"signature_bytes"`
	}
	if err := json.Unmarshal(body, &proof); err != nil {
		return err
	}
	sig := make([]byte, len(proof.Signature))
	for i, v := range proof.Signature {
		sig[i] = byte(v)
	}
	msg := append([]byte(sessionChallengeLabel), 0)
	msg = append(msg, id...)
	msg = append(msg, nonce...)
	verified := len(sig) == ed25519.SignatureSize && ed25519.Verify(pub, msg, sig)
	emit("proof", map[string]any{"verified": verified})
	if !verified {
		_, _ = c.Write(frameBytes(rejected("bad signature")))
		return errors.New("bad signature")
	}
	if *rejectProof != "" {
		_, err := c.Write(frameBytes(rejected(*rejectProof)))
		if err != nil {
			return err
		}
		return errors.New("rejected proof")
	}
	assigned := hello.DaemonID
	if *assignID != "" {
		assigned = *assignID
	}
	outcome := frameBytes(map[string]any{"outcome": "accepted",
		"detail": map[string]any{"assigned": map[string]any{"daemon_id": assigned, "org_id": *orgID}}})
	trailing, _ := hex.DecodeString(*trailingHex)
	_, err = c.Write(append(outcome, trailing...))
	return err
}

func parseUUID(s string) ([]byte, error) {
	h := strings.ReplaceAll(s, "-", "")
	if len(s) != 36 || len(h) != 32 {
		return nil, fmt.Errorf("bad daemon id %q", s)
	}
	return hex.DecodeString(h)
}

// The connection being served, for the commands.
type session struct {
	mu      sync.Mutex
	ws      *websocket.Conn
	conn    *wsconn.Conn
	gated   *gatedConn
	mux     *yamux.Session
	streams map[uint32]*yamux.Stream
	readers map[uint32]*reader
}

// How the relay reads one stream: a held reader stops before its next read; a
// sink counts bytes instead of reporting them.
type reader struct {
	gate  sync.RWMutex
	mu    sync.Mutex
	held  bool
	sink  bool
	bytes int64
	eof   bool
	reset bool // the stream ended by a reset, not a FIN or the connection's end
	rate  readRate // the stream's own pace (read_rate)
}

func (s *session) reader(arg string) (*reader, error) {
	id, err := strconv.ParseUint(arg, 10, 32)
	if err != nil {
		return nil, err
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	r, ok := s.readers[uint32(id)]
	if !ok {
		return nil, fmt.Errorf("no stream %d", id)
	}
	return r, nil
}

var current session

// The byte stream yamux reads: a stalled one reads nothing more, so the
// host's writes back up into the TCP buffers.
type gatedConn struct {
	*wsconn.Conn
	gate    sync.RWMutex
	stalled bool
}

func (g *gatedConn) Read(p []byte) (int, error) {
	g.gate.RLock()
	g.gate.RUnlock()
	p = pace.before(p)
	n, err := g.Conn.Read(p)
	pace.after(n)
	return n, err
}

func (s *session) stream(arg string) (*yamux.Stream, error) {
	id, err := strconv.ParseUint(arg, 10, 32)
	if err != nil {
		return nil, err
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	st, ok := s.streams[uint32(id)]
	if !ok {
		return nil, fmt.Errorf("no stream %d", id)
	}
	return st, nil
}

func (s *session) add(st *yamux.Stream) {
	s.mu.Lock()
	s.streams[st.StreamID()] = st
	rd := &reader{}
	s.readers[st.StreamID()] = rd
	s.mu.Unlock()
	go func() {
		buf := make([]byte, 65536)
		for {
			rd.gate.RLock() // waits while the stream is held
			rd.gate.RUnlock()
			n, err := st.Read(rd.rate.before(buf))
			rd.rate.after(n)
			rd.mu.Lock()
			sink := rd.sink
			rd.bytes += int64(n)
			rd.eof = err != nil
			rd.reset = errors.Is(err, yamux.ErrConnectionReset)
			rd.mu.Unlock()
			if n > 0 && !sink {
				emit("data", map[string]any{"stream": st.StreamID(), "hex": hex.EncodeToString(buf[:n])})
			}
			if err != nil {
				emit("eof", map[string]any{"stream": st.StreamID()})
				return
			}
		}
	}()
}

// Runs f on the reader of the stream named by args[0]; commands run one at a
// time, so the held flag needs no lock of its own.
func withReader(args []string, f func(*reader)) error {
	if len(args) != 1 {
		return errors.New("<stream> expected")
	}
	r, err := current.reader(args[0])
	if err != nil {
		return err
	}
	f(r)
	return nil
}

var commands = map[string]func(args []string) error{
	"open": func(args []string) error {
		m := current.mux
		if m == nil {
			return errors.New("no session")
		}
		st, err := m.OpenStream()
		if err != nil {
			return err
		}
		current.add(st)
		emit("opened", map[string]any{"stream": st.StreamID()})
		return nil
	},
	"send": func(args []string) error {
		if len(args) != 2 {
			return errors.New("send <stream> <hex>")
		}
		st, err := current.stream(args[0])
		if err != nil {
			return err
		}
		data, err := hex.DecodeString(args[1])
		if err != nil {
			return err
		}
		_, err = st.Write(data)
		return err
	},
	"close_stream": func(args []string) error {
		if len(args) != 1 {
			return errors.New("close_stream <stream>")
		}
		st, err := current.stream(args[0])
		if err != nil {
			return err
		}
		return st.Close()
	},
	"half_close": func(args []string) error {
		if len(args) != 1 {
			return errors.New("half_close <stream>")
		}
		id, err := strconv.ParseUint(args[0], 10, 32)
		if err != nil {
			return err
		}
		// A window update with FIN and no body: nothing of yamux's own can
		// come between its header and a body it does not have.
		frame := []byte{0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}
		binary.BigEndian.PutUint32(frame[4:8], uint32(id))
		_, err = current.conn.Write(frame)
		return err
	},
	"ws_ping": func(args []string) error {
		return current.ws.WriteControl(websocket.PingMessage, []byte("p"), time.Now().Add(time.Second))
	},
	"ws_ping_flood": func(args []string) error {
		if len(args) != 1 {
			return errors.New("ws_ping_flood <n>")
		}
		n, err := strconv.Atoi(args[0])
		if err != nil {
			return err
		}
		ws := current.ws
		payload := []byte(strings.Repeat("p", 125))
		go func() {
			for i := 0; i < n; i++ {
				if ws.WriteControl(websocket.PingMessage, payload, time.Now().Add(5*time.Second)) != nil {
					return
				}
			}
		}()
		return nil
	},
	"stall": func(args []string) error {
		g := current.gated
		if g == nil {
			return errors.New("no session")
		}
		if !g.stalled {
			g.stalled = true
			g.gate.Lock()
		}
		return nil
	},
	"ws_close": func(args []string) error {
		return current.ws.WriteControl(websocket.CloseMessage,
			websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""), time.Now().Add(time.Second))
	},
	"drop": func(args []string) error { return current.ws.UnderlyingConn().Close() },
	"raw": func(args []string) error {
		if len(args) != 1 {
			return errors.New("raw <hex>")
		}
		data, err := hex.DecodeString(args[0])
		if err != nil {
			return err
		}
		_, err = current.conn.Write(data)
		return err
	},
	"ws_raw": func(args []string) error {
		if len(args) != 1 {
			return errors.New("ws_raw <hex>")
		}
		data, err := hex.DecodeString(args[0])
		if err != nil {
			return err
		}
		_, err = current.ws.UnderlyingConn().Write(data)
		return err
	},
	"hold": func(args []string) error {
		return withReader(args, func(r *reader) {
			if !r.held {
				r.held = true
				r.gate.Lock()
			}
		})
	},
	"resume": func(args []string) error {
		return withReader(args, func(r *reader) {
			if r.held {
				r.held = false
				r.gate.Unlock()
			}
		})
	},
	"sink": func(args []string) error {
		return withReader(args, func(r *reader) {
			r.mu.Lock()
			r.sink = true
			r.mu.Unlock()
		})
	},
	"count": func(args []string) error {
		return withReader(args, func(r *reader) {
			r.mu.Lock()
			n, eof, reset := r.bytes, r.eof, r.reset
			r.mu.Unlock()
			emit("count", map[string]any{"stream": args[0], "bytes": n, "eof": eof, "reset": reset})
		})
	},
	"ping_flood": func(args []string) error {
		if len(args) != 1 {
			return errors.New("ping_flood <n>")
		}
		n, err := strconv.Atoi(args[0])
		if err != nil {
			return err
		}
		m := current.mux
		if m == nil {
			return errors.New("no session")
		}
		go func() {
			var wg sync.WaitGroup
			var mu sync.Mutex
			ok, failed := 0, 0
			for i := 0; i < n; i++ {
				wg.Add(1)
				go func() {
					defer wg.Done()
					_, err := m.Ping()
					mu.Lock()
					if err == nil {
						ok++
					} else {
						failed++
					}
					mu.Unlock()
				}()
			}
			wg.Wait()
			emit("pinged", map[string]any{"ok": ok, "failed": failed})
		}()
		return nil
	},
	"go_away": func(args []string) error {
		m := current.mux
		if m == nil {
			return errors.New("no session")
		}
		return m.GoAway()
	},
	"quit": func(args []string) error { os.Exit(0); return nil },
}

func serve(w http.ResponseWriter, r *http.Request) {
	headers := [][2]string{}
	for k, vs := range r.Header {
		for _, v := range vs {
			headers = append(headers, [2]string{k, v})
		}
	}
	emit("upgrade", map[string]any{"target": r.RequestURI, "host": r.Host, "headers": headers})
	hangAt("upgrade")
	if *upgradeCode != 0 {
		http.Error(w, "refused", *upgradeCode)
		return
	}
	upgrader := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	ws, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		emit("error", map[string]any{"text": err.Error()})
		return
	}
	ws.SetPongHandler(func(string) error { emit("pong", nil); return nil })
	conn := wsconn.New(ws)
	current.mu.Lock()
	current.ws, current.conn, current.mux = ws, conn, nil
	current.streams, current.readers = map[uint32]*yamux.Stream{}, map[uint32]*reader{}
	current.mu.Unlock()
	if err := handshake(conn); err != nil {
		emit("error", map[string]any{"text": err.Error()})
		time.Sleep(100 * time.Millisecond)
		ws.Close()
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.LogOutput = io.Discard
	if w := os.Getenv("RELAY_STREAM_WINDOW"); w != "" {
		n, err := strconv.ParseUint(w, 10, 32)
		if err != nil {
			emit("error", map[string]any{"text": "RELAY_STREAM_WINDOW: " + err.Error()})
			return
		}
		cfg.MaxStreamWindowSize = uint32(n)
	}
	gated := &gatedConn{Conn: conn}
	current.mu.Lock()
	current.gated = gated
	current.mu.Unlock()
	m, err := yamux.Server(gated, cfg)
	if err != nil {
		emit("error", map[string]any{"text": err.Error()})
		return
	}
	current.mu.Lock()
	current.mux = m
	current.mu.Unlock()
	emit("session", nil)
	for {
		st, err := m.AcceptStream()
		if err != nil {
			emit("disconnected", nil)
			return
		}
		current.add(st)
		emit("stream", map[string]any{"stream": st.StreamID()})
	}
}

func main() {
	flag.Parse()
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	tuneListener(ln)
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		cfg := &tls.Config{Certificates: []tls.Certificate{cert}}
		cfg.GetConfigForClient = func(h *tls.ClientHelloInfo) (*tls.Config, error) {
			emit("client_hello", map[string]any{"server_name": h.ServerName, "cipher_suites": h.CipherSuites,
				"curves": h.SupportedCurves, "alpn": h.SupportedProtos, "versions": h.SupportedVersions})
			return nil, nil
		}
		ln = tls.NewListener(ln, cfg)
	}
	emit("listening", map[string]any{"port": ln.Addr().(*net.TCPAddr).Port})
	go func() {
		srv := &http.Server{Handler: http.HandlerFunc(serve), ErrorLog: log.New(io.Discard, "", 0)}
		_ = srv.Serve(ln)
	}()
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		fields := strings.Fields(in.Text())
		if len(fields) == 0 {
			continue
		}
		cmd, ok := commands[fields[0]]
		if !ok {
			emit("error", map[string]any{"text": "unknown command " + fields[0]})
			continue
		}
		if err := cmd(fields[1:]); err != nil {
			emit("error", map[string]any{"text": fields[0] + ": " + err.Error()})
		}
	}
}

// A relay end for daemon_path built only from Go's standard library, gorilla
// websocket and hashicorp yamux: it serves one host connection (corvind or
// bench/go_host) over ws://, runs the relay's side of the session handshake
// (the host's proof is not checked) and a yamux server, and moves data when
// told on stdin. hashicorp yamux writes each frame's header and its body with
// separate writes, and wsconn makes each write one WebSocket message, so the
// host reads a small message before every body: the way this relay end cuts
// its messages differs from daemon_path's own relay end.
//
// Commands (one per line on stdin; each answers one line on stdout):
//
//	open_workspace <uuid>   ask the host to open a workspace; "opened"
//	up <n> <bytes>          n streams at once, each sending <bytes> to the
//	                        workload ("PUT <bytes>" then the bytes in 16 KiB
//	                        data frames, four records per stream write) and
//	                        waiting for its "OK"; "done <secs> <bytes>"
//	down <n> <path>         n GETs of <path> at once, each read to its close
//	                        frame; "done <secs> <payload bytes>"
//	quit
//
// The first line it prints is "listening <port>".
package main

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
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

const (
	chunk          = 16384
	recordsPerSend = 4
)

func writeHandshakeFrame(w io.Writer, body string) error {
	buf := make([]byte, 4, 4+len(body))
	binary.BigEndian.PutUint32(buf, uint32(len(body)))
	_, err := w.Write(append(buf, body...))
	return err
}

func readHandshakeFrame(r io.Reader) ([]byte, error) {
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

func handshake(c io.ReadWriter) error {
	body, err := readHandshakeFrame(c)
	if err != nil {
		return err
	}
	var hello struct {
		DaemonID string `json:"daemon_id"`
	}
	if err := json.Unmarshal(body, &hello); err != nil {
		return err
	}
	nonce := make([]string, 32)
	for i := range nonce {
		nonce[i] = strconv.Itoa(i*7 + 3)
	}
	if err := writeHandshakeFrame(c, `{"nonce":[`+strings.Join(nonce, ",")+`]}`); err != nil {
		return err
	}
	if _, err := readHandshakeFrame(c); err != nil {
		return err
	}
	return writeHandshakeFrame(c, `{"outcome":"accepted","detail":{"assigned":{"daemon_id":"`+hello.DaemonID+
		`","org_id":"org-bench"}}}`)
}

// ---- records --------------------------------------------------------------

func headerText(stream uint32, kind string) string {
	return fmt.Sprintf(`{"stream":%d,"kind":"%s"}`, stream, kind)
}

// appendRecord appends one record: 4-byte big-endian body length; the body is
// a 4-byte little-endian header length, the JSON header and the payload.
func appendRecord(out []byte, stream uint32, kind string, payload []byte) []byte {
	h := headerText(stream, kind)
	var head [8]byte
	binary.BigEndian.PutUint32(head[:4], uint32(4+len(h)+len(payload)))
	binary.LittleEndian.PutUint32(head[4:], uint32(len(h)))
	out = append(out, head[:]...)
	out = append(out, h...)
	return append(out, payload...)
}

type frame struct {
	kind    string
	payload []byte
}

func readRecord(r io.Reader, buf *[]byte) (frame, error) {
	var prefix [4]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return frame{}, err
	}
	n := binary.BigEndian.Uint32(prefix[:])
	if n < 4 || n > 16<<20 {
		return frame{}, fmt.Errorf("record of %d bytes", n)
	}
	if cap(*buf) < int(n) {
		*buf = make([]byte, n)
	}
	body := (*buf)[:n]
	if _, err := io.ReadFull(r, body); err != nil {
		return frame{}, err
	}
	h := binary.LittleEndian.Uint32(body)
	if uint64(h) > uint64(n)-4 {
		return frame{}, fmt.Errorf("truncated frame header")
	}
	var header struct {
		Kind string `json:"kind"`
	}
	if err := json.Unmarshal(body[4:4+h], &header); err != nil {
		return frame{}, err
	}
	return frame{header.Kind, body[4+h:]}, nil
}

// ---- transfers ---------------------------------------------------------------

var workspace string

func openStream(s *yamux.Session, request string) (*yamux.Stream, error) {
	st, err := s.OpenStream()
	if err != nil {
		return nil, err
	}
	id := st.StreamID()
	var out []byte
	out = appendRecord(out, id, "open", []byte(`{"workspace":"`+workspace+`","channel":"http"}`))
	out = appendRecord(out, id, "data", []byte(request))
	if _, err := st.Write(out); err != nil {
		st.Close()
		return nil, err
	}
	return st, nil
}

// readAll reads data frames to the close frame (or the stream's end); the
// payload bytes.
func readAll(st *yamux.Stream) (int64, string) {
	var buf []byte
	var got int64
	var first string
	for {
		f, err := readRecord(st, &buf)
		if err != nil || f.kind == "close" {
			return got, first
		}
		if got == 0 && len(f.payload) > 0 {
			first = string(f.payload)
			if len(first) > 64 {
				first = first[:64]
			}
		}
		got += int64(len(f.payload))
	}
}

func upload(s *yamux.Session, bytes int64) (int64, error) {
	st, err := openStream(s, "PUT "+strconv.FormatInt(bytes, 10)+"\r\n\r\n")
	if err != nil {
		return 0, err
	}
	defer st.Close()
	id := st.StreamID()
	payload := make([]byte, chunk)
	for i := range payload {
		payload[i] = byte(i * 31)
	}
	var batch []byte
	for i := 0; i < recordsPerSend; i++ {
		batch = appendRecord(batch, id, "data", payload)
	}
	per := len(batch) / recordsPerSend
	left := bytes
	for left > 0 {
		records := int64(recordsPerSend)
		if left < records*chunk {
			records = (left + chunk - 1) / chunk
		}
		if left >= records*chunk {
			if _, err := st.Write(batch[:int(records)*per]); err != nil {
				return 0, err
			}
			left -= records * chunk
			continue
		}
		// The tail: whole records, then one short one.
		var tail []byte
		for left >= chunk {
			tail = appendRecord(tail, id, "data", payload)
			left -= chunk
		}
		tail = appendRecord(tail, id, "data", payload[:left])
		left = 0
		if _, err := st.Write(tail); err != nil {
			return 0, err
		}
	}
	_, answer := readAll(st)
	if !strings.HasPrefix(answer, "OK "+strconv.FormatInt(bytes, 10)) {
		return 0, fmt.Errorf("workload answered %q", answer)
	}
	return bytes, nil
}

func download(s *yamux.Session, path string) (int64, error) {
	st, err := openStream(s, "GET "+path+" HTTP/1.0\r\n\r\n")
	if err != nil {
		return 0, err
	}
	defer st.Close()
	got, _ := readAll(st)
	return got, nil
}

func parallel(n int, f func() (int64, error)) (float64, int64, error) {
	var wg sync.WaitGroup
	var mu sync.Mutex
	var total int64
	var failed error
	t0 := time.Now()
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			got, err := f()
			mu.Lock()
			total += got
			if err != nil {
				failed = err
			}
			mu.Unlock()
		}()
	}
	wg.Wait()
	return time.Since(t0).Seconds(), total, failed
}

func main() {
	log.SetFlags(0)
	log.SetPrefix("relay_end_go: ")
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening %d\n", ln.Addr().(*net.TCPAddr).Port)
	sessions := make(chan *yamux.Session, 1)
	controls := make(chan *yamux.Stream, 1)
	upgrader := websocket.Upgrader{ReadBufferSize: 65536, WriteBufferSize: 65536}
	go func() {
		_ = http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			ws, err := upgrader.Upgrade(w, r, nil)
			if err != nil {
				return
			}
			if tcp, ok := ws.UnderlyingConn().(*net.TCPConn); ok {
				_ = tcp.SetNoDelay(true)
			}
			conn := wsconn.New(ws)
			if err := handshake(conn); err != nil {
				log.Fatal("handshake: ", err)
			}
			cfg := yamux.DefaultConfig()
			cfg.LogOutput = io.Discard
			cfg.EnableKeepAlive = false
			cfg.AcceptBacklog = 1024
			s, err := yamux.Server(conn, cfg)
			if err != nil {
				log.Fatal(err)
			}
			control, err := s.AcceptStream()
			if err != nil {
				log.Fatal("control stream: ", err)
			}
			sessions <- s
			controls <- control
			<-s.CloseChan()
		}))
	}()

	in := bufio.NewScanner(os.Stdin)
	var s *yamux.Session
	var control *yamux.Stream
	opened := make(chan string, 1)
	session := func() *yamux.Session {
		if s == nil {
			s = <-sessions
			control = <-controls
			go func() {
				var buf []byte
				for {
					f, err := readRecord(control, &buf)
					if err != nil {
						return
					}
					if text := string(f.payload); strings.Contains(text, `"workspace_opened"`) {
						opened <- text
					}
				}
			}()
		}
		return s
	}
	for in.Scan() {
		words := strings.Fields(in.Text())
		if len(words) == 0 {
			continue
		}
		switch words[0] {
		case "quit":
			return
		case "open_workspace":
			workspace = words[1]
			session()
			msg := `{"op":"open_workspace","workspace":"` + workspace + `"}`
			if _, err := control.Write(appendRecord(nil, control.StreamID(), "event", []byte(msg))); err != nil {
				log.Fatal(err)
			}
			text := <-opened
			if !strings.Contains(text, `"ok":true`) {
				log.Fatal("workspace refused: ", text)
			}
			fmt.Println("opened")
		case "workspace":
			workspace = words[1]
			session()
			fmt.Println("ok")
		case "up", "down":
			n, _ := strconv.Atoi(words[1])
			var secs float64
			var total int64
			var err error
			if words[0] == "up" {
				bytes, _ := strconv.ParseInt(words[2], 10, 64)
				secs, total, err = parallel(n, func() (int64, error) { return upload(session(), bytes) })
			} else {
				secs, total, err = parallel(n, func() (int64, error) { return download(session(), words[2]) })
			}
			if err != nil {
				log.Fatal(err)
			}
			fmt.Printf("done %.6f %d\n", secs, total)
		default:
			log.Fatalf("unknown command %q", words[0])
		}
	}
}

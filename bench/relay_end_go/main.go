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

	"corvind.test/records"
	"corvind.test/wsconn"
	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

const (
	chunk          = 16384
	recordsPerSend = 4
)

func handshake(c io.ReadWriter) error {
	body, err := records.ReadHandshakeFrame(c)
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
	if err := records.WriteHandshakeFrame(c, []byte(`{"nonce":[`+strings.Join(nonce, ",")+`]}`)); err != nil {
		return err
	}
	if _, err := records.ReadHandshakeFrame(c); err != nil {
		return err
	}
	return records.WriteHandshakeFrame(c, []byte(`{"outcome":"accepted","detail":{"assigned":{"daemon_id":"`+hello.DaemonID+
		`","org_id":"org-bench"}}}`))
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
	out = records.AppendRecord(out, id, "open", []byte(`{"workspace":"`+workspace+`","channel":"http"}`))
	out = records.AppendRecord(out, id, "data", []byte(request))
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
		f, err := records.ReadRecord(st, &buf, 16<<20)
		if err != nil || f.Kind == "close" {
			return got, first
		}
		if got == 0 && len(f.Payload) > 0 {
			first = string(f.Payload)
			if len(first) > 64 {
				first = first[:64]
			}
		}
		got += int64(len(f.Payload))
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
		batch = records.AppendRecord(batch, id, "data", payload)
	}
	per := len(batch) / recordsPerSend
	left := bytes
	for left > 0 {
		count := int64(recordsPerSend)
		if left < count*chunk {
			count = (left + chunk - 1) / chunk
		}
		if left >= count*chunk {
			if _, err := st.Write(batch[:int(count)*per]); err != nil {
				return 0, err
			}
			left -= count * chunk
			continue
		}
		// The tail: whole records, then one short one.
		var tail []byte
		for left >= chunk {
			tail = records.AppendRecord(tail, id, "data", payload)
			left -= chunk
		}
		tail = records.AppendRecord(tail, id, "data", payload[:left])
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
					f, err := records.ReadRecord(control, &buf, 16<<20)
					if err != nil {
						return
					}
					if text := string(f.Payload); strings.Contains(text, `"workspace_opened"`) {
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
			if _, err := control.Write(records.AppendRecord(nil, control.StreamID(), "event", []byte(msg))); err != nil {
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

// The Go side of relay_bench: a client and a server in one process, built from
// Go's TLS, gorilla websocket and hashicorp yamux, moving stream-framed data
// records over one yamux stream, as the relay and the host do. Prints the
// nanoseconds each transfer of -bytes took (first write to the server's
// one-byte acknowledgement), one line per -rounds.
package main

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"time"

	"corvind.test/wsconn"
	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

var (
	certFile = flag.String("cert", "", "server certificate (PEM)")
	keyFile  = flag.String("key", "", "server key (PEM)")
	caFile   = flag.String("ca", "", "CA the client trusts (PEM)")
	total    = flag.Int64("bytes", 64<<20, "payload bytes per transfer")
	record   = flag.Int("record", 16<<10, "payload bytes per record")
	rounds   = flag.Int("rounds", 1, "transfers")
)

func yamuxConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	cfg.EnableKeepAlive = false
	return cfg
}

// One record: 4-byte big-endian length, then the frame (little-endian header
// length, the JSON header, the payload).
func encodeRecord(payload []byte) []byte {
	header := []byte(`{"stream":1,"kind":"data"}`)
	body := 4 + len(header) + len(payload)
	rec := make([]byte, 4+body)
	binary.BigEndian.PutUint32(rec, uint32(body))
	binary.LittleEndian.PutUint32(rec[4:], uint32(len(header)))
	copy(rec[8:], header)
	copy(rec[8+len(header):], payload)
	return rec
}

func serve(w http.ResponseWriter, r *http.Request) {
	ws, err := (&websocket.Upgrader{}).Upgrade(w, r, nil)
	if err != nil {
		log.Fatal(err)
	}
	m, err := yamux.Server(wsconn.New(ws), yamuxConfig())
	if err != nil {
		log.Fatal(err)
	}
	st, err := m.AcceptStream()
	if err != nil {
		log.Fatal(err)
	}
	var prefix [4]byte
	body := make([]byte, 0, 64<<10)
	for {
		var got int64
		for got < *total {
			if _, err := io.ReadFull(st, prefix[:]); err != nil {
				return
			}
			n := binary.BigEndian.Uint32(prefix[:])
			body = body[:n]
			if _, err := io.ReadFull(st, body); err != nil {
				return
			}
			h := binary.LittleEndian.Uint32(body)
			got += int64(n) - 4 - int64(h)
		}
		if _, err := st.Write([]byte{1}); err != nil {
			return
		}
	}
}

func main() {
	flag.Parse()
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}
	ln, err := tls.Listen("tcp", "127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{cert}})
	if err != nil {
		log.Fatal(err)
	}
	go func() { _ = (&http.Server{Handler: http.HandlerFunc(serve)}).Serve(ln) }()

	pem, err := os.ReadFile(*caFile)
	if err != nil {
		log.Fatal(err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	dialer := websocket.Dialer{TLSClientConfig: &tls.Config{RootCAs: pool}}
	ws, _, err := dialer.Dial(fmt.Sprintf("wss://127.0.0.1:%d/", ln.Addr().(*net.TCPAddr).Port), nil)
	if err != nil {
		log.Fatal(err)
	}
	m, err := yamux.Client(wsconn.New(ws), yamuxConfig())
	if err != nil {
		log.Fatal(err)
	}
	st, err := m.OpenStream()
	if err != nil {
		log.Fatal(err)
	}
	payload := make([]byte, *record)
	for i := range payload {
		payload[i] = byte(i * 31)
	}
	var ack [1]byte
	for r := 0; r < *rounds; r++ {
		start := time.Now()
		for sent := int64(0); sent < *total; sent += int64(len(payload)) {
			// A record is encoded afresh each time, as a real sender would.
			if _, err := st.Write(encodeRecord(payload)); err != nil {
				log.Fatal(err)
			}
		}
		if _, err := io.ReadFull(st, ack[:]); err != nil {
			log.Fatal(err)
		}
		fmt.Println(time.Since(start).Nanoseconds())
	}
}

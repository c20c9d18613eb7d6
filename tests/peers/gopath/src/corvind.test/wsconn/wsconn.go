// Package wsconn turns a gorilla WebSocket into a byte stream (a net.Conn), as
// the relay carries yamux: reads concatenate the payloads of Binary messages
// (other messages are skipped), and each Write is one Binary message.
package wsconn

import (
	"io"
	"net"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// Conn is a WebSocket used as a byte stream.
type Conn struct {
	WS     *websocket.Conn
	reader io.Reader
	wmu    sync.Mutex
}

// New wraps ws.
func New(ws *websocket.Conn) *Conn { return &Conn{WS: ws} }

func (c *Conn) Read(p []byte) (int, error) {
	for {
		if c.reader != nil {
			n, err := c.reader.Read(p)
			if err == io.EOF {
				c.reader = nil
				if n > 0 {
					return n, nil
				}
				continue
			}
			return n, err
		}
		kind, r, err := c.WS.NextReader()
		if err != nil {
			return 0, err
		}
		if kind == websocket.BinaryMessage {
			c.reader = r
		}
	}
}

func (c *Conn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if err := c.WS.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *Conn) Close() error                       { return c.WS.Close() }
func (c *Conn) LocalAddr() net.Addr                { return c.WS.LocalAddr() }
func (c *Conn) RemoteAddr() net.Addr               { return c.WS.RemoteAddr() }
func (c *Conn) SetDeadline(t time.Time) error      { return c.WS.UnderlyingConn().SetDeadline(t) }
func (c *Conn) SetReadDeadline(t time.Time) error  { return c.WS.SetReadDeadline(t) }
func (c *Conn) SetWriteDeadline(t time.Time) error { return c.WS.SetWriteDeadline(t) }

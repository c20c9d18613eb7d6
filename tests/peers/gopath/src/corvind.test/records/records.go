// Package records reads and writes what the host and the relay exchange on
// top of the multiplexer: the handshake's length-prefixed JSON frames and the
// stream records (4-byte big-endian body length; the body is a 4-byte
// little-endian header length, the JSON header and the payload).
package records

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
)

// HandshakeFrameCap bounds a handshake frame's body.
const HandshakeFrameCap = 65536

// WriteHandshakeFrame writes body after its 4-byte big-endian length.
func WriteHandshakeFrame(w io.Writer, body []byte) error {
	buf := make([]byte, 4, 4+len(body))
	binary.BigEndian.PutUint32(buf, uint32(len(body)))
	_, err := w.Write(append(buf, body...))
	return err
}

// ReadHandshakeFrame reads one handshake frame's body.
func ReadHandshakeFrame(r io.Reader) ([]byte, error) {
	var prefix [4]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(prefix[:])
	if n > HandshakeFrameCap {
		return nil, fmt.Errorf("handshake frame of %d bytes", n)
	}
	body := make([]byte, n)
	_, err := io.ReadFull(r, body)
	return body, err
}

// Frame is one stream record's header fields and payload.
type Frame struct {
	Stream  uint32
	Kind    string
	Payload []byte
}

// ReadRecord reads one record of at most limit bytes into buf (grown as
// needed); the payload aliases buf. io.EOF before the first prefix byte is a
// clean end; a record cut short is io.ErrUnexpectedEOF.
func ReadRecord(r io.Reader, buf *[]byte, limit uint32) (Frame, error) {
	var prefix [4]byte
	if _, err := io.ReadFull(r, prefix[:]); err != nil {
		return Frame{}, err
	}
	n := binary.BigEndian.Uint32(prefix[:])
	if n > limit || n < 4 {
		return Frame{}, fmt.Errorf("record of %d bytes", n)
	}
	if cap(*buf) < int(n) {
		*buf = make([]byte, n)
	}
	body := (*buf)[:n]
	if _, err := io.ReadFull(r, body); err != nil {
		return Frame{}, io.ErrUnexpectedEOF
	}
	h := binary.LittleEndian.Uint32(body)
	if uint64(h) > uint64(n)-4 {
		return Frame{}, errors.New("truncated frame header")
	}
	var header struct {
		Stream uint32 `json:"stream"`
		Kind   string `json:"kind"`
	}
	if err := json.Unmarshal(body[4:4+h], &header); err != nil {
		return Frame{}, err
	}
	return Frame{header.Stream, header.Kind, body[4+h:]}, nil
}

// HeaderText is a record's JSON frame header.
func HeaderText(stream uint32, kind string) string {
	return fmt.Sprintf(`{"stream":%d,"kind":"%s"}`, stream, kind)
}

// PutRecordHead writes the prefix and frame header of a record carrying
// `payload` bytes of payload into the front of out.
func PutRecordHead(out []byte, header string, payload int) {
	binary.BigEndian.PutUint32(out, uint32(4+len(header)+payload))
	binary.LittleEndian.PutUint32(out[4:], uint32(len(header)))
	copy(out[8:], header)
}

// AppendRecord appends one whole record to out.
func AppendRecord(out []byte, stream uint32, kind string, payload []byte) []byte {
	h := HeaderText(stream, kind)
	var head [8]byte
	binary.BigEndian.PutUint32(head[:4], uint32(4+len(h)+len(payload)))
	binary.LittleEndian.PutUint32(head[4:], uint32(len(h)))
	out = append(out, head[:]...)
	out = append(out, h...)
	return append(out, payload...)
}

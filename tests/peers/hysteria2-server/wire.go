package main

import (
	"bufio"
	"encoding/binary"
	"errors"
	"io"
)

// QUIC variable-length integers (RFC 9000 section 16).
func appendVarint(b []byte, v uint64) []byte {
	switch {
	case v < 64:
		return append(b, byte(v))
	case v < 16384:
		return append(b, byte(v>>8)|0x40, byte(v))
	case v < 1<<30:
		return append(b, byte(v>>24)|0x80, byte(v>>16), byte(v>>8), byte(v))
	default:
		var tmp [8]byte
		binary.BigEndian.PutUint64(tmp[:], v|0xC000000000000000)
		return append(b, tmp[:]...)
	}
}

func readVarint(r io.ByteReader) (uint64, error) {
	first, err := r.ReadByte()
	if err != nil {
		return 0, err
	}
	length := 1 << (first >> 6)
	v := uint64(first & 0x3F)
	for i := 1; i < length; i++ {
		b, err := r.ReadByte()
		if err != nil {
			return 0, err
		}
		v = v<<8 | uint64(b)
	}
	return v, nil
}

func parseVarint(b []byte) (uint64, int, bool) {
	if len(b) == 0 {
		return 0, 0, false
	}
	length := 1 << (b[0] >> 6)
	if len(b) < length {
		return 0, 0, false
	}
	v := uint64(b[0] & 0x3F)
	for i := 1; i < length; i++ {
		v = v<<8 | uint64(b[i])
	}
	return v, length, true
}

// The rest of a TCP request after its 0x401 frame type: address and padding.
func readTCPRequest(r *bufio.Reader) (string, error) {
	n, err := readVarint(r)
	if err != nil {
		return "", err
	}
	if n == 0 || n > 2048 {
		return "", errors.New("bad address length")
	}
	addr := make([]byte, n)
	if _, err := io.ReadFull(r, addr); err != nil {
		return "", err
	}
	p, err := readVarint(r)
	if err != nil {
		return "", err
	}
	if p > 4096 {
		return "", errors.New("padding too long")
	}
	if _, err := io.CopyN(io.Discard, r, int64(p)); err != nil {
		return "", err
	}
	return string(addr), nil
}

func tcpResponse(status byte, message []byte, padding []byte) []byte {
	out := []byte{status}
	out = appendVarint(out, uint64(len(message)))
	out = append(out, message...)
	out = appendVarint(out, uint64(len(padding)))
	return append(out, padding...)
}

type udpMessage struct {
	sessionID uint32
	packetID  uint16
	fragID    byte
	fragCount byte
	address   string
	payload   []byte
}

func parseUDPMessage(b []byte) (udpMessage, bool) {
	var m udpMessage
	if len(b) < 8 {
		return m, false
	}
	m.sessionID = binary.BigEndian.Uint32(b[0:4])
	m.packetID = binary.BigEndian.Uint16(b[4:6])
	m.fragID = b[6]
	m.fragCount = b[7]
	if m.fragID >= m.fragCount {
		return m, false
	}
	n, l, ok := parseVarint(b[8:])
	if !ok || n == 0 || n > 65536 || uint64(len(b)-8-l) < n {
		return m, false
	}
	m.address = string(b[8+l : 8+l+int(n)])
	m.payload = b[8+l+int(n):]
	return m, true
}

func (m udpMessage) encode() []byte {
	out := make([]byte, 8, 16+len(m.address)+len(m.payload))
	binary.BigEndian.PutUint32(out[0:4], m.sessionID)
	binary.BigEndian.PutUint16(out[4:6], m.packetID)
	out[6] = m.fragID
	out[7] = m.fragCount
	out = appendVarint(out, uint64(len(m.address)))
	out = append(out, m.address...)
	return append(out, m.payload...)
}

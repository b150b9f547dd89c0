package main

import (
	"crypto/rand"
	"net"

	"golang.org/x/crypto/blake2b"
)

// Salamander on a PacketConn: salt(8) || payload XOR BLAKE2b-256(key || salt).
type salamanderConn struct {
	net.PacketConn
	key []byte
}

func newSalamanderConn(pc net.PacketConn, key []byte) *salamanderConn {
	return &salamanderConn{PacketConn: pc, key: key}
}

func (s *salamanderConn) keystream(salt []byte) [32]byte {
	return blake2b.Sum256(append(append([]byte{}, s.key...), salt...))
}

func (s *salamanderConn) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 65536)
	for {
		n, addr, err := s.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n < 8 {
			continue
		}
		stream := s.keystream(buf[:8])
		m := copy(p, buf[8:n])
		for i := 0; i < m; i++ {
			p[i] ^= stream[i%32]
		}
		return m, addr, nil
	}
}

func (s *salamanderConn) WriteTo(p []byte, addr net.Addr) (int, error) {
	out := make([]byte, 8+len(p))
	if _, err := rand.Read(out[:8]); err != nil {
		return 0, err
	}
	stream := s.keystream(out[:8])
	for i, b := range p {
		out[8+i] = b ^ stream[i%32]
	}
	if _, err := s.PacketConn.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

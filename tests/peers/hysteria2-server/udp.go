package main

import (
	"net"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

type udpRelay struct {
	reg         *registry
	sw          *switches
	maxDatagram int
	idle        time.Duration // a session's socket closes after this long without a reply
}

type assembly struct {
	parts [][]byte
	have  int
}

// One UDP socket per client session id, relaying to loopback targets.
type udpSession struct {
	conn    *net.UDPConn
	address string
}

func (u *udpRelay) serve(c quic.Connection) {
	var mu sync.Mutex
	sessions := map[uint32]*udpSession{}
	assemblies := map[uint64]*assembly{}
	var nextPacket uint16
	defer func() {
		mu.Lock()
		for _, s := range sessions {
			s.conn.Close()
		}
		mu.Unlock()
	}()
	for {
		data, err := c.ReceiveMessage()
		if err != nil {
			return
		}
		if !u.reg.isAuthed(c) {
			continue
		}
		m, ok := parseUDPMessage(data)
		if !ok {
			emit(map[string]interface{}{"event": "udp-bad"})
			continue
		}
		payload := m.payload
		if m.fragCount > 1 {
			key := uint64(m.sessionID)<<16 | uint64(m.packetID)
			a := assemblies[key]
			if a == nil || len(a.parts) != int(m.fragCount) {
				if len(assemblies) > 256 {
					assemblies = map[uint64]*assembly{}
				}
				a = &assembly{parts: make([][]byte, m.fragCount)}
				assemblies[key] = a
			}
			if a.parts[m.fragID] == nil {
				a.parts[m.fragID] = append([]byte{}, m.payload...)
				a.have++
			}
			if a.have < int(m.fragCount) {
				continue
			}
			delete(assemblies, key)
			payload = nil
			for _, p := range a.parts {
				payload = append(payload, p...)
			}
		}
		emit(map[string]interface{}{"event": "udp", "session": m.sessionID, "packet": m.packetID,
			"fragments": m.fragCount, "bytes": len(payload), "address": m.address})
		if !loopbackTarget(mapTarget(m.address)) {
			continue
		}
		target, err := net.ResolveUDPAddr("udp", mapTarget(m.address))
		if err != nil {
			continue
		}
		mu.Lock()
		s := sessions[m.sessionID]
		if s == nil {
			conn, err := net.ListenUDP("udp", nil)
			if err != nil {
				mu.Unlock()
				continue
			}
			s = &udpSession{conn: conn, address: m.address}
			sessions[m.sessionID] = s
			go u.replies(c, m.sessionID, s, sessions, &mu, &nextPacket)
		}
		mu.Unlock()
		s.conn.WriteToUDP(payload, target)
	}
}

func (u *udpRelay) replies(c quic.Connection, session uint32, s *udpSession, sessions map[uint32]*udpSession,
	mu *sync.Mutex, nextPacket *uint16) {
	buf := make([]byte, 65536)
	for {
		s.conn.SetReadDeadline(time.Now().Add(u.idle))
		n, from, err := s.conn.ReadFromUDP(buf)
		if err != nil {
			// The session id may come again; it then gets a new socket.
			mu.Lock()
			if sessions[session] == s {
				delete(sessions, session)
			}
			mu.Unlock()
			s.conn.Close()
			return
		}
		mu.Lock()
		packet := *nextPacket
		*nextPacket++
		mu.Unlock()
		address := from.String()
		// A reply from a target named by -resolve carries the name it was sent to.
		if s.address != address && mapTarget(s.address) == address {
			address = s.address
		}
		header := 8 + len(appendVarint(nil, uint64(len(address)))) + len(address)
		chunk := u.maxDatagram - header
		count := (n + chunk - 1) / chunk
		if count == 0 {
			count = 1
		}
		if count > 255 {
			continue
		}
		if u.sw.get().garbage {
			c.SendMessage([]byte{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x05, 0x02, 0xff})
		}
		for i := 0; i < count; i++ {
			begin := i * chunk
			end := begin + chunk
			if end > n {
				end = n
			}
			m := udpMessage{sessionID: session, packetID: packet, fragID: byte(i), fragCount: byte(count),
				address: address, payload: buf[begin:end]}
			if err := c.SendMessage(m.encode()); err != nil {
				emit(map[string]interface{}{"event": "udp-send-failed", "error": err.Error()})
			}
		}
	}
}

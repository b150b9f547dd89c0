package main

import (
	"bufio"
	"crypto/rand"
	"fmt"
	"io"
	"net"
	"strings"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// Names given with -resolve (name=loopback address) stand for that address.
var resolveNames = nameMap{}

type nameMap map[string]string

func (m nameMap) String() string { return fmt.Sprint(map[string]string(m)) }

func (m nameMap) Set(value string) error {
	name, address, ok := strings.Cut(value, "=")
	ip := net.ParseIP(address)
	if !ok || name == "" || ip == nil || !ip.IsLoopback() {
		return fmt.Errorf("want name=loopback-address")
	}
	m[strings.ToLower(name)] = address
	return nil
}

// The target with a mapped name replaced by its address.
func mapTarget(addr string) string {
	host, port, err := net.SplitHostPort(addr)
	if err != nil {
		return addr
	}
	if mapped, ok := resolveNames[strings.ToLower(host)]; ok {
		return net.JoinHostPort(mapped, port)
	}
	return addr
}

// Only loopback targets: the test server must never reach beyond the machine.
func loopbackTarget(addr string) bool {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return false
	}
	ip := net.ParseIP(host)
	return ip != nil && ip.IsLoopback()
}

func handleTCP(c quic.Connection, s quic.Stream, sw *switches, reg *registry) {
	defer s.Close()
	if !reg.isAuthed(c) {
		s.CancelRead(0x102)
		s.CancelWrite(0x102)
		return
	}
	r := bufio.NewReader(s)
	addr, err := readTCPRequest(r)
	if err != nil {
		s.CancelRead(0x103)
		return
	}
	mode := sw.get().tcpMode
	emit(map[string]interface{}{"event": "tcp", "address": addr, "mode": mode})
	switch mode {
	case "reject":
		s.Write(tcpResponse(1, []byte("denied"), nil))
		return
	case "truncate":
		s.Write(tcpResponse(0, []byte("partial"), nil)[:3])
		return
	case "empty":
		return
	case "badstatus":
		s.Write([]byte{0x02, 0x00, 0x00})
		return
	case "hang":
		time.Sleep(30 * time.Second)
		return
	}
	addr = mapTarget(addr)
	if !loopbackTarget(addr) {
		s.Write(tcpResponse(1, []byte("target not allowed"), nil))
		return
	}
	target, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		s.Write(tcpResponse(1, []byte(err.Error()), nil))
		return
	}
	defer target.Close()

	padding := make([]byte, 16)
	rand.Read(padding)
	switch mode {
	case "coalesce":
		// Response and the target's first bytes in one write.
		first := make([]byte, 4096)
		target.SetReadDeadline(time.Now().Add(2 * time.Second))
		n, _ := target.Read(first)
		target.SetReadDeadline(time.Time{})
		s.Write(append(tcpResponse(0, nil, padding), first[:n]...))
	case "split":
		big := make([]byte, 3000)
		rand.Read(big)
		writeSlowly(s, tcpResponse(0, []byte("ok"), big), 100)
	case "maximal":
		message := make([]byte, 65536)
		for i := range message {
			message[i] = 'm'
		}
		writeSlowly(s, tcpResponse(0, message, make([]byte, 4096)), 1000)
	default:
		s.Write(tcpResponse(0, nil, padding))
	}

	done := make(chan struct{}, 2)
	go func() {
		io.Copy(target, r)
		if tc, ok := target.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		done <- struct{}{}
	}()
	go func() {
		io.Copy(s, target)
		s.Close()
		done <- struct{}{}
	}()
	<-done
	<-done
}

func writeSlowly(w io.Writer, data []byte, piece int) {
	for len(data) > 0 {
		n := piece
		if n > len(data) {
			n = len(data)
		}
		w.Write(data[:n])
		data = data[n:]
		time.Sleep(time.Millisecond)
	}
}

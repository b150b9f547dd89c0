package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"fmt"
	"io"
	"net"
	"net/http"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

// The machine's QUIC baseline for the benchmark: quic-go as a Hysteria 2
// client pushing `total` bytes through the server to a TCP sink, and UDP
// datagrams to an echo target.
func runBenchClient(server, target, udpTarget, auth, obfs string, total int64, udpSeconds float64) error {
	var conn quic.EarlyConnection
	rt := &http3.RoundTripper{
		TLSClientConfig: &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}},
		QuicConfig:      &quic.Config{EnableDatagrams: true},
		EnableDatagrams: true,
		Dial: func(ctx context.Context, addr string, tlsCfg *tls.Config, cfg *quic.Config) (quic.EarlyConnection, error) {
			udpAddr, err := net.ResolveUDPAddr("udp", addr)
			if err != nil {
				return nil, err
			}
			pc, err := net.ListenUDP("udp", nil)
			if err != nil {
				return nil, err
			}
			var p net.PacketConn = pc
			if obfs != "" {
				p = newSalamanderConn(pc, []byte(obfs))
			}
			c, err := quic.DialEarlyContext(ctx, p, udpAddr, "hy2.test", tlsCfg, cfg)
			conn = c
			return c, err
		},
	}
	defer rt.Close()
	req, _ := http.NewRequest(http.MethodPost, "https://"+server+"/auth", nil)
	req.Host = "hysteria"
	req.Header.Set("Hysteria-Auth", auth)
	req.Header.Set("Hysteria-Cc-Rx", "0")
	resp, err := rt.RoundTrip(req)
	if err != nil {
		return err
	}
	if resp.StatusCode != 233 {
		return fmt.Errorf("authentication status %d", resp.StatusCode)
	}

	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return err
	}
	request := []byte{0x44, 0x01}
	request = appendVarint(request, uint64(len(target)))
	request = append(request, target...)
	request = appendVarint(request, 0)
	start := time.Now()
	if _, err := s.Write(request); err != nil {
		return err
	}
	r := bufio.NewReader(s)
	if _, err := r.ReadByte(); err != nil {
		return err
	}
	for i := 0; i < 2; i++ {
		n, err := readVarint(r)
		if err != nil {
			return err
		}
		if _, err := io.CopyN(io.Discard, r, int64(n)); err != nil {
			return err
		}
	}
	chunk := make([]byte, 65536)
	for sent := int64(0); sent < total; sent += int64(len(chunk)) {
		if _, err := s.Write(chunk); err != nil {
			return err
		}
	}
	s.Close()
	io.Copy(io.Discard, r) // the sink closes once it has everything
	elapsed := time.Since(start).Seconds()
	emit(map[string]interface{}{"event": "bench-tcp", "bytes": total, "seconds": elapsed,
		"mb_per_s": float64(total) / 1e6 / elapsed})

	// UDP: one 1000-byte datagram at a time, waiting for its echo.
	payload := make([]byte, 1000)
	message := udpMessage{sessionID: 1, fragCount: 1, address: udpTarget, payload: payload}
	deadline := time.Now().Add(time.Duration(udpSeconds * float64(time.Second)))
	count := 0
	udpStart := time.Now()
	for time.Now().Before(deadline) {
		message.packetID = uint16(count)
		if err := conn.SendMessage(message.encode()); err != nil {
			return err
		}
		if _, err := conn.ReceiveMessage(); err != nil {
			return err
		}
		count++
	}
	emit(map[string]interface{}{"event": "bench-udp", "datagrams": count,
		"per_second": float64(count) / time.Since(udpStart).Seconds()})
	conn.CloseWithError(0, "done")
	return nil
}

// Hysteria 2 test server for the client's interoperability tests: HTTP/3
// authentication, TCP streams relayed to loopback targets, UDP datagrams with
// fragmentation and reassembly, optional Salamander, and fault switches.
// Events go to stdout as JSON lines; commands come on stdin, one per line:
//
//	drop                 close every QUIC connection (application code 0x101)
//	set <switch> <value> change a fault switch (see switches below)
package main

import (
	"bufio"
	"context"
	"crypto/sha256"
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"github.com/lucas-clemente/quic-go/logging"
)

var (
	outMu sync.Mutex
)

func emit(fields map[string]interface{}) {
	data, _ := json.Marshal(fields)
	outMu.Lock()
	defer outMu.Unlock()
	os.Stdout.Write(append(data, '\n'))
}

// Switches changeable at run time.
type switches struct {
	mu          sync.Mutex
	authStatus  int    // status answered to a correct authentication
	udpHeader   string // "hysteria-udp" values joined by "|"; "none" omits it
	tcpMode     string // normal, coalesce, split, maximal, reject, truncate, empty, badstatus, hang
	garbage     bool   // send a garbage datagram before every UDP reply
	noAuthReply bool   // never answer the authentication request
}

func (s *switches) get() switches {
	s.mu.Lock()
	defer s.mu.Unlock()
	return switches{authStatus: s.authStatus, udpHeader: s.udpHeader, tcpMode: s.tcpMode, garbage: s.garbage,
		noAuthReply: s.noAuthReply}
}

func (s *switches) set(name, value string) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	switch name {
	case "auth-status":
		var n int
		if _, err := fmt.Sscanf(value, "%d", &n); err != nil || n < 100 || n > 999 {
			return false
		}
		s.authStatus = n
	case "udp-header":
		s.udpHeader = value
	case "tcp-mode":
		s.tcpMode = value
	case "garbage":
		s.garbage = value == "on"
	case "no-auth-reply":
		s.noAuthReply = value == "on"
	default:
		return false
	}
	return true
}

// Connections by remote address, with their authentication state.
type registry struct {
	mu     sync.Mutex
	conns  map[string]quic.Connection
	authed map[string]bool
}

func (r *registry) add(c quic.Connection) {
	r.mu.Lock()
	r.conns[c.RemoteAddr().String()] = c
	r.mu.Unlock()
}

func (r *registry) remove(c quic.Connection) {
	r.mu.Lock()
	key := c.RemoteAddr().String()
	if r.conns[key] == c {
		delete(r.conns, key)
		delete(r.authed, key)
	}
	r.mu.Unlock()
}

func (r *registry) setAuthed(remote string) {
	r.mu.Lock()
	r.authed[remote] = true
	r.mu.Unlock()
}

func (r *registry) isAuthed(c quic.Connection) bool {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.authed[c.RemoteAddr().String()]
}

func (r *registry) dropAll() int {
	r.mu.Lock()
	conns := make([]quic.Connection, 0, len(r.conns))
	for _, c := range r.conns {
		conns = append(conns, c)
	}
	r.mu.Unlock()
	for _, c := range conns {
		c.CloseWithError(0x101, "server drop")
	}
	return len(conns)
}

// Records the close reason and the client's transport parameters, each with
// the client's address so a test can tell its connections apart.
type tracer struct{ logging.NullTracer }

type connTracer struct {
	logging.NullConnectionTracer
	mu     sync.Mutex
	client string
}

func (tracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return &connTracer{}
}

func (t *connTracer) StartedConnection(_, remote net.Addr, _, _ logging.ConnectionID) {
	t.mu.Lock()
	t.client = remote.String()
	t.mu.Unlock()
}

func (t *connTracer) clientAddress() string {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.client
}

// max_idle_timeout_ms is the client's announcement as quic-go reads it:
// values below five seconds are raised to five.
func (t *connTracer) ReceivedTransportParameters(p *logging.TransportParameters) {
	emit(map[string]interface{}{"event": "params", "client": t.clientAddress(),
		"max_udp_payload_size": p.MaxUDPPayloadSize, "max_datagram_frame_size": p.MaxDatagramFrameSize,
		"max_idle_timeout_ms": p.MaxIdleTimeout.Milliseconds()})
}

func (t *connTracer) ClosedConnection(err error) {
	fields := map[string]interface{}{"event": "closed", "client": t.clientAddress(), "error": err.Error()}
	if app, ok := err.(*quic.ApplicationError); ok {
		fields["code"] = uint64(app.ErrorCode)
		fields["reason"] = app.ErrorMessage
		fields["remote"] = app.Remote
	}
	var idle *quic.IdleTimeoutError
	fields["idle"] = errors.As(err, &idle)
	emit(fields)
}

// Hands each accepted connection to the registry and the datagram loop.
type trackingListener struct {
	quic.EarlyListener
	reg *registry
	udp *udpRelay
}

func (l trackingListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err != nil {
		return nil, err
	}
	l.reg.add(c)
	go func() {
		<-c.Context().Done()
		l.reg.remove(c)
	}()
	go l.udp.serve(c)
	return c, nil
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to listen on")
	name := flag.String("name", "hy2.test", "DNS name in the server certificate")
	caOut := flag.String("ca-out", "", "file to write the test CA certificate (PEM) to")
	auth := flag.String("auth", "secret", "expected hysteria-auth value")
	obfs := flag.String("obfs", "", "Salamander password (empty: off)")
	blackhole := flag.Bool("blackhole", false, "read and discard every datagram")
	udpFrag := flag.Int("udp-fragment", 1100, "largest UDP reply datagram sent")
	udpIdle := flag.Duration("udp-idle", 60*time.Second, "a UDP session's socket closes after this long without a reply")
	idleTimeout := flag.Duration("idle-timeout", 30*time.Second, "the server's QUIC idle time-out (the client's may be shorter)")
	benchServer := flag.String("bench-client", "", "run as benchmark client against this server address")
	benchTarget := flag.String("bench-target", "", "benchmark TCP sink (host:port)")
	benchUDP := flag.String("bench-udp-target", "", "benchmark UDP echo target (host:port)")
	benchBytes := flag.Int64("bench-bytes", 64<<20, "benchmark TCP bytes")
	benchSeconds := flag.Float64("bench-udp-seconds", 2, "benchmark UDP duration")
	flag.Var(resolveNames, "resolve", "name=loopback-address: targets with this name go to that address (repeatable)")
	flag.Parse()
	if *benchServer != "" {
		if err := runBenchClient(*benchServer, *benchTarget, *benchUDP, *auth, *obfs, *benchBytes, *benchSeconds); err != nil {
			fmt.Fprintln(os.Stderr, "bench:", err)
			os.Exit(1)
		}
		return
	}

	pc, err := net.ListenPacket("udp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, "listen:", err)
		os.Exit(1)
	}
	if *blackhole {
		emit(map[string]interface{}{"event": "ready", "addr": pc.LocalAddr().String()})
		buf := make([]byte, 65536)
		go readCommands(nil, nil)
		for {
			if _, _, err := pc.ReadFrom(buf); err != nil {
				return
			}
		}
	}

	certs, err := makeCertificates(*name, *caOut)
	if err != nil {
		fmt.Fprintln(os.Stderr, "certificates:", err)
		os.Exit(1)
	}
	var conn net.PacketConn = pc
	if *obfs != "" {
		conn = newSalamanderConn(pc, []byte(*obfs))
	}

	sw := &switches{authStatus: 233, udpHeader: "true", tcpMode: "normal"}
	reg := &registry{conns: map[string]quic.Connection{}, authed: map[string]bool{}}
	relay := &udpRelay{reg: reg, sw: sw, maxDatagram: *udpFrag, idle: *udpIdle}

	tlsConf := &tls.Config{Certificates: []tls.Certificate{certs.leaf}, NextProtos: []string{"h3"}}
	quicConf := &quic.Config{EnableDatagrams: true, Tracer: tracer{}, MaxIncomingStreams: 64, MaxIdleTimeout: *idleTimeout}
	ln, err := quic.ListenEarly(conn, tlsConf, quicConf)
	if err != nil {
		fmt.Fprintln(os.Stderr, "quic:", err)
		os.Exit(1)
	}
	server := &http3.Server{
		EnableDatagrams: true,
		Handler:         http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) { handleAuth(w, r, *auth, sw, reg) }),
		StreamHijacker: func(ft http3.FrameType, c quic.Connection, s quic.Stream, err error) (bool, error) {
			if err != nil || ft != 0x401 {
				return false, nil
			}
			go handleTCP(c, s, sw, reg)
			return true, nil
		},
	}
	sum := sha256.Sum256(certs.leaf.Certificate[0])
	emit(map[string]interface{}{"event": "ready", "addr": pc.LocalAddr().String(), "pin": hex.EncodeToString(sum[:])})
	go readCommands(sw, reg)
	if err := server.ServeListener(trackingListener{EarlyListener: ln, reg: reg, udp: relay}); err != nil {
		fmt.Fprintln(os.Stderr, "serve:", err)
	}
}

func readCommands(sw *switches, reg *registry) {
	scanner := bufio.NewScanner(os.Stdin)
	for scanner.Scan() {
		fields := strings.Fields(scanner.Text())
		if len(fields) == 0 {
			continue
		}
		switch {
		case fields[0] == "drop" && reg != nil:
			emit(map[string]interface{}{"event": "dropped", "count": reg.dropAll()})
		case fields[0] == "set" && len(fields) >= 2 && sw != nil:
			value := ""
			if len(fields) >= 3 {
				value = strings.Join(fields[2:], " ")
			}
			emit(map[string]interface{}{"event": "set", "ok": sw.set(fields[1], value)})
		default:
			emit(map[string]interface{}{"event": "unknown-command"})
		}
	}
	// stdin closed: the test is gone.
	os.Exit(0)
}

func handleAuth(w http.ResponseWriter, r *http.Request, password string, sw *switches, reg *registry) {
	s := sw.get()
	ok := r.Method == http.MethodPost && r.Host == "hysteria" && r.URL.Path == "/auth" &&
		r.Header.Get("Hysteria-Auth") == password
	emit(map[string]interface{}{"event": "auth", "ok": ok, "authority": r.Host, "path": r.URL.Path,
		"cc_rx": r.Header.Get("Hysteria-Cc-Rx"), "padding": r.Header.Get("Hysteria-Padding")})
	if s.noAuthReply {
		<-r.Context().Done()
		return
	}
	if !ok {
		w.WriteHeader(http.StatusNotFound)
		return
	}
	if s.authStatus == 233 {
		reg.setAuthed(r.RemoteAddr)
	}
	if s.udpHeader != "none" {
		for _, v := range strings.Split(s.udpHeader, "|") {
			w.Header().Add("Hysteria-Udp", v)
		}
	}
	w.Header().Set("Hysteria-Cc-Rx", "auto")
	w.WriteHeader(s.authStatus)
}

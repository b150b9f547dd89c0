#!/usr/bin/python3
"""Edge packets crafted with scapy against the netstack behind a TUN device.

Runs inside the test namespace. Packets are written straight into the TUN device with
a packet socket (the kernel neither routes nor repairs them) from a source address the
namespace does not own, so the kernel neither answers the stack's replies nor resets
its connections; replies are read off the same packet socket.
Usage: scapy_edges.py <tun-device>. Prints one line per case; exit status 1 on failure.
"""
import select
import socket
import sys
import time

from scapy.all import IP, IPv6, TCP, Raw, conf  # noqa: E402

conf.verb = 0
DEV = sys.argv[1]
SRC4, DST4 = "10.200.0.77", "198.18.0.50"
SRC6, DST6 = "fd00:200::77", "2001:db8::50"
ETH_P_ALL = 3
PACKET_OUTGOING = 4

sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
sniffer.bind((DEV, 0))
failures = []
sport_counter = [20000]


def next_port():
    sport_counter[0] += 1
    return sport_counter[0]


def drain():
    while select.select([sniffer], [], [], 0)[0]:
        sniffer.recvfrom(65535)


def send(pkt, raw_bytes=None):
    sniffer.send(raw_bytes if raw_bytes is not None else bytes(pkt))


def replies(src, dport, wait=0.6, want=1):
    """TCP segments from the stack to (`src`, `dport`) seen within `wait` seconds."""
    out = []
    end = time.time() + wait
    while time.time() < end and len(out) < want:
        r, _, _ = select.select([sniffer], [], [], max(0.0, end - time.time()))
        if not r:
            break
        data, addr = sniffer.recvfrom(65535)
        if addr[2] == PACKET_OUTGOING:
            continue
        p = IP(data) if data[0] >> 4 == 4 else IPv6(data)
        if TCP in p and p.dst == src and p[TCP].dport == dport:
            out.append(p[TCP])
    return out


def exchange(pkt, src, wait=0.6, want=1, raw_bytes=None):
    drain()
    send(pkt, raw_bytes)
    return replies(src, pkt[TCP].sport, wait, want)


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else " " + detail), flush=True)
    if not cond:
        failures.append(name)


def handshake(dport, window=65535, v6=False):
    src, dst = (SRC6, DST6) if v6 else (SRC4, DST4)
    ip = IPv6(src=src, dst=dst) if v6 else IP(src=src, dst=dst)
    sport = next_port()
    r = exchange(ip / TCP(sport=sport, dport=dport, flags="S", seq=1000, window=65535), src)
    if not r or r[0].flags != "SA":
        return None
    isn = r[0].seq
    drain()
    send(ip / TCP(sport=sport, dport=dport, flags="A", seq=1001, ack=isn + 1, window=window))
    return ip, sport, isn


def main():
    ip4 = IP(src=SRC4, dst=DST4)

    # A SYN with a wrong TCP checksum is dropped without an answer.
    r = exchange(ip4 / TCP(sport=next_port(), dport=80, flags="S", seq=1, chksum=0x1234), SRC4)
    check("bad checksum gets no answer", r == [], repr(r))

    # An IPv4 header checksum error likewise.
    pkt = ip4 / TCP(sport=next_port(), dport=80, flags="S", seq=1)
    b = bytearray(bytes(pkt))
    b[10] ^= 0xFF
    r = exchange(pkt, SRC4, raw_bytes=bytes(b))
    check("bad IP header checksum gets no answer", r == [], repr(r))

    # SYN to a closed port: RST|ACK acknowledging the SYN.
    r = exchange(ip4 / TCP(sport=next_port(), dport=1, flags="S", seq=4242), SRC4)
    check("SYN to closed port is reset", len(r) == 1 and r[0].flags == "RA" and r[0].ack == 4243 and r[0].seq == 0,
          repr(r))

    # A segment for no connection: RST taking its ACK as sequence number.
    r = exchange(ip4 / TCP(sport=next_port(), dport=80, flags="A", seq=5, ack=777), SRC4)
    check("ACK without connection is reset", len(r) == 1 and r[0].flags == "R" and r[0].seq == 777, repr(r))

    # A reset for no connection is never answered.
    r = exchange(ip4 / TCP(sport=next_port(), dport=80, flags="R", seq=5), SRC4)
    check("RST without connection is ignored", r == [], repr(r))

    # SYN-ACK options, a retransmitted SYN, trailing bytes after the IP length, IP options.
    sport = next_port()
    syn = ip4 / TCP(sport=sport, dport=80, flags="S", seq=9000, options=[("MSS", 1000), ("WScale", 4)])
    r1 = exchange(syn, SRC4)
    opts = dict(r1[0].options) if r1 else {}
    check("SYN-ACK answers with MSS and window scale",
          len(r1) == 1 and r1[0].flags == "SA" and r1[0].ack == 9001 and "MSS" in opts and "WScale" in opts, repr(r1))
    r2 = exchange(syn, SRC4)
    check("retransmitted SYN gets the same SYN-ACK", r1 and len(r2) == 1 and r2[0].seq == r1[0].seq, repr(r2))
    pkt = ip4 / TCP(sport=next_port(), dport=80, flags="S", seq=1)
    r = exchange(pkt, SRC4, raw_bytes=bytes(pkt) + b"\0" * 6)
    check("trailing bytes after the IP length are ignored", len(r) == 1 and r[0].flags == "SA", repr(r))
    r = exchange(IP(src=SRC4, dst=DST4, options=b"\x01\x01\x01\x00") / TCP(sport=next_port(), dport=80, flags="S"),
                 SRC4)
    check("IPv4 header with options is accepted", len(r) == 1 and r[0].flags == "SA", repr(r))
    r = exchange(IP(src=SRC4, dst=DST4, flags="MF") / TCP(sport=next_port(), dport=80, flags="S"), SRC4)
    check("IPv4 fragment is dropped", r == [], repr(r))

    # Established connection to the sink: out-of-window data is answered with the expected ACK.
    hs = handshake(9)
    check("handshake", hs is not None)
    if hs:
        ip, sport, isn = hs
        r = exchange(ip / TCP(sport=sport, dport=9, flags="A", seq=1001 + 10_000_000, ack=isn + 1) / Raw(b"x" * 100),
                     SRC4)
        check("out-of-window data gets an ACK for the expected byte", len(r) == 1 and r[0].ack == 1001, repr(r))
        r = exchange(ip / TCP(sport=sport, dport=9, flags="PA", seq=1001, ack=isn + 1) / Raw(b"y" * 100), SRC4,
                     wait=1.0)
        check("in-window data is acknowledged", len(r) == 1 and r[0].ack == 1101, repr(r))
        r = exchange(ip / TCP(sport=sport, dport=9, flags="R", seq=1101), SRC4)
        check("in-window reset is not answered", r == [], repr(r))
        r = exchange(ip / TCP(sport=sport, dport=9, flags="A", seq=1101, ack=isn + 1), SRC4)
        check("the reset ended the connection", len(r) == 1 and r[0].flags == "R", repr(r))

    # Zero window: the source holds its data, probes, and sends once the window opens.
    hs = handshake(19, window=0)
    if hs:
        ip, sport, isn = hs
        r = replies(SRC4, sport, wait=2.5, want=1)
        check("zero window: only a probe, no data", len(r) == 1 and len(r[0].payload) == 0 and r[0].seq == isn,
              repr(r))
        r = exchange(ip / TCP(sport=sport, dport=19, flags="A", seq=1001, ack=isn + 1, window=2000), SRC4, wait=1.0,
                     want=2)
        check("window opens: data flows", len(r) >= 1 and r[0].seq == isn + 1 and len(r[0].payload) > 0, repr(r))
        send(ip / TCP(sport=sport, dport=19, flags="R", seq=1001))

    # IPv6.
    r = exchange(IPv6(src=SRC6, dst=DST6) / TCP(sport=next_port(), dport=443, flags="S", seq=77), SRC6)
    check("IPv6 SYN gets a SYN-ACK", len(r) == 1 and r[0].flags == "SA" and r[0].ack == 78, repr(r))
    r = exchange(IPv6(src=SRC6, dst=DST6) / TCP(sport=next_port(), dport=443, flags="S", seq=77, chksum=1), SRC6)
    check("IPv6 SYN with a bad checksum gets no answer", r == [], repr(r))

    return 1 if failures else 0


sys.exit(main())

"""Crafted packets written through a packet socket onto a TUN device, so they
reach the engine exactly as written.

  storm.py junk DEVICE COUNT READY
      COUNT packets, paced to some tens of thousands a second, each one of:
      random bytes, an IPv4 header with a bad checksum, a SYN with a bad TCP
      checksum, SYN with FIN, a TCP data offset below 5, the first fragment of
      a SYN, UDP with a bad length, an IPv6 SYN behind a hop-by-hop header, a
      cut packet, or a data segment of no connection (answered with a reset).
      Touches READY after the first thousand.

  storm.py flood DEVICE SEED READY STOP [SERVER JUNK_PORT CLOSED_PORT]
      Unpaced, until STOP exists (at most 20 s): first handshakes that confuse
      the stack (from made-up clients to a closed port, each SYN followed by a
      second SYN of the same 4-tuple with another sequence number and by a
      stray ACK), then touches READY and sends the junk above without pause,
      with more of those handshakes mixed in.

Every packet goes to SERVER (10.77.0.1 unless given): junk to JUNK_PORT (7020),
the handshakes to CLOSED_PORT (7021), where nothing listens.
"""
import os
import random
import socket
import struct
import sys
import time

SERVER = socket.inet_aton('10.77.0.1')
JUNK_PORT = 7020    # the test's echo server: junk must open nothing there
CLOSED_PORT = 7021  # nothing listens: a connection to it fails at once


def csum(b):
    if len(b) % 2:
        b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


class Packets:
    def __init__(self, seed):
        self.rnd = random.Random(seed)

    def ipv4(self, proto, payload, src, frag=0, good=True, total=None):
        h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, total or 20 + len(payload), self.rnd.randrange(65536), frag, 64,
                        proto, 0, src, SERVER)
        c = csum(h) if good else (csum(h) ^ 0x5a5a)
        return h[:10] + struct.pack('!H', c) + h[12:] + payload

    def tcp(self, src, sport, dport, flags, data=b'', offset=5, good=True, seq=None, ack=None):
        seq = self.rnd.randrange(1 << 32) if seq is None else seq
        ack = self.rnd.randrange(1 << 32) if ack is None else ack
        t = struct.pack('!HHIIBBHHH', sport, dport, seq, ack, offset << 4, flags, 65535, 0, 0) + data
        c = csum(src + SERVER + struct.pack('!BBH', 0, 6, len(t)) + t)
        if not good:
            c ^= 0x1234
        return t[:16] + struct.pack('!H', c) + t[18:]

    def client(self):
        return bytes([10, 77, 0, 200 + self.rnd.randrange(50)]), 1024 + self.rnd.randrange(60000)

    def junk(self, i):
        """One junk packet: (family, bytes)."""
        rnd = self.rnd
        src, sport = self.client()
        kind = i % 10
        if kind == 0:
            return 4, rnd.randbytes(1 + rnd.randrange(200))
        if kind == 1:
            return 4, self.ipv4(6, self.tcp(src, sport, JUNK_PORT, 0x02), src, good=False)
        if kind == 2:
            return 4, self.ipv4(6, self.tcp(src, sport, JUNK_PORT, 0x02, good=False), src)
        if kind == 3:
            return 4, self.ipv4(6, self.tcp(src, sport, JUNK_PORT, 0x03), src)
        if kind == 4:
            return 4, self.ipv4(6, self.tcp(src, sport, JUNK_PORT, 0x02, offset=4), src)
        if kind == 5:
            return 4, self.ipv4(6, self.tcp(src, sport, JUNK_PORT, 0x02), src, frag=0x2000)
        if kind == 6:
            u = struct.pack('!HHHH', sport, 5000 + rnd.randrange(100), 9000, 0) + b'x' * 20
            return 4, self.ipv4(17, u, src)
        if kind == 7:
            t = struct.pack('!HHIIBBHHH', sport, JUNK_PORT, 1, 0, 0x50, 0x02, 65535, 0, 0)
            hop = bytes([6, 0, 1, 4, 0, 0, 0, 0])
            return 6, (struct.pack('!IHBB', 0x60000000, len(hop) + len(t), 0, 64) + b'\xfd' + b'\0' * 14 + b'\x02' +
                       b'\xfd' + b'\0' * 14 + b'\x01' + hop + t)
        if kind == 8:
            return 4, self.ipv4(6, self.tcp(src, sport, JUNK_PORT, 0x02), src, total=1400)
        return 4, self.ipv4(6, self.tcp(src, sport, JUNK_PORT, 0x18, data=b'y' * 100), src)

    def confused_handshake(self):
        """A SYN, a second SYN of the same 4-tuple with another sequence number, a stray ACK."""
        src, sport = self.client()
        first = self.rnd.randrange(1 << 32)
        second = (first + (1 << 31)) & 0xffffffff
        return [(4, self.ipv4(6, self.tcp(src, sport, CLOSED_PORT, 0x02, seq=first, ack=0), src)),
                (4, self.ipv4(6, self.tcp(src, sport, CLOSED_PORT, 0x02, seq=second, ack=0), src)),
                (4, self.ipv4(6, self.tcp(src, sport, CLOSED_PORT, 0x10, seq=first + 1), src))]


def sender(device):
    s4 = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s6 = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x86DD))

    def send(packet):
        family, data = packet
        try:
            if family == 4:
                s4.sendto(data, (device, 0x0800))
            else:
                s6.sendto(data, (device, 0x86DD))
        except OSError:
            pass  # the device's queue is full: a flood loses packets
    return send


def junk(device, count, ready):
    send, packets = sender(device), Packets(7)
    for i in range(count):
        send(packets.junk(i))
        if i == 1000:
            open(ready, 'w').close()
        if i % 200 == 199:
            time.sleep(0.005)


def flood(device, seed, ready, stop):
    send, packets = sender(device), Packets(seed)
    # Built ahead, so the sending runs as fast as the socket takes them.
    handshakes = [p for _ in range(48) for p in packets.confused_handshake()]
    mixed = []
    for i in range(5000):
        mixed.append(packets.junk(i))
        if i % 200 == 0:
            mixed.extend(packets.confused_handshake())
    for p in handshakes:
        send(p)
    open(ready, 'w').close()
    end = time.monotonic() + 20
    while not os.path.exists(stop) and time.monotonic() < end:
        for p in mixed:
            send(p)


if __name__ == '__main__':
    mode = sys.argv[1]
    if mode == 'junk':
        junk(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif mode == 'flood':
        if len(sys.argv) > 6:
            SERVER = socket.inet_aton(sys.argv[6])
            JUNK_PORT, CLOSED_PORT = int(sys.argv[7]), int(sys.argv[8])
        flood(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        sys.exit('usage: storm.py junk DEVICE COUNT READY | flood DEVICE SEED READY STOP [SERVER JUNK_PORT CLOSED_PORT]')

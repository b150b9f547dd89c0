/*
 * A scripted TCP client for driving a Stack directly: Peer builds the client's segments with
 * build_tcp_packet, feeds them to Stack::input at its own clock `now`, and parses the immediate
 * reply into a Seg; drain() then collects what poll_transmit emits. Tests make timers fire by
 * advancing `now` by hand, since every call passes it. One 2048-byte slot is reused for every
 * reply and poll, so each Seg copies its payload out before the next call overwrites the slot.
 */
#pragma once
// Test peer for the TCP core: builds the client's segments and parses the stack's.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "netstack/stack.h"
#include "netstack/wire.h"

namespace qc::netstack::test {

// A parsed segment flattened into owned fields, so it outlives the slot it was read from.
struct Seg {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions options;
  std::vector<uint8_t> payload;
  bool has(uint8_t f) const { return (flags & f) != 0; }
};

// Anything that is not a parsable TCP packet gives nullopt, and drain() leaves it out.
inline std::optional<Seg> parse_seg(std::span<const uint8_t> pkt) {
  auto ip = parse_ip(pkt);
  if (!ip || ip->protocol != kProtoTcp) return std::nullopt;
  auto t = parse_tcp(*ip);
  if (!t) return std::nullopt;
  Seg s{t->seq, t->ack, t->flags, t->window, t->options, {t->payload.begin(), t->payload.end()}};
  return s;
}

class Peer {
 public:
  // The IPv6 tuple uses local port 443, the IPv4 one port 80; tests may change tuple before
  // sending.
  explicit Peer(Stack& stack, bool v6 = false) : stack_(stack) {
    if (v6) {
      tuple.client = {*IpAddr::parse("fd00::1"), 40000};
      tuple.local = {*IpAddr::parse("2001:db8::5"), 443};
    } else {
      tuple.client = {IpAddr::v4(10, 0, 0, 1), 40000};
      tuple.local = {IpAddr::v4(93, 184, 216, 34), 80};
    }
  }

  // window is the raw 16-bit field, scaled by whatever shift the peer gave at the handshake; ws -1
  // sends a SYN without window scale, as WithoutPeerWindowScaleNoneIsOffered relies on.
  std::vector<uint8_t> packet(uint32_t seq, uint32_t ack, uint8_t flags, std::span<const uint8_t> data = {},
                              uint16_t window = 65535, uint16_t mss = 0, int8_t ws = -1) {
    TcpHeaderOut h{seq, ack, flags, window, mss, ws};
    std::vector<uint8_t> buf(tcp_packet_len(tuple.client.ip.family, h, data.size()));
    build_tcp_packet(buf, tuple.client, tuple.local, h, data);
    return buf;
  }
  // Feeds one segment; returns the immediate reply, if any.
  std::optional<Seg> send(uint32_t seq, uint32_t ack, uint8_t flags, std::span<const uint8_t> data = {},
                          uint16_t window = 65535, uint16_t mss = 0, int8_t ws = -1) {
    return feed(packet(seq, ack, flags, data, window, mss, ws));
  }
  std::optional<Seg> feed(const std::vector<uint8_t>& pkt) {
    // last keeps the whole InputResult so tests can check its event and error after send() or
    // feed().
    last = stack_.input(pkt, now, slot_);
    if (last.reply_len == 0) return std::nullopt;
    return parse_seg({slot_.data(), last.reply_len});
  }
  // Every segment the stack emits now.
  std::vector<Seg> drain() {
    std::vector<Seg> out;
    // The cap ends the loop if the stack never stops having something to send, instead of hanging.
    for (int i = 0; i < 10000; ++i) {
      const size_t n = stack_.poll_transmit(now, slot_);
      if (!n) break;
      if (auto s = parse_seg({slot_.data(), n})) out.push_back(*s);
    }
    return out;
  }
  // Completes a handshake; returns the stack's ISS.
  uint32_t handshake(uint32_t iss = 1000, uint16_t mss = 1460, int8_t ws = 7) {
    auto synack = send(iss, 0, tcp_flag::kSyn, {}, 65535, mss, ws);
    EXPECT_TRUE(synack && synack->has(tcp_flag::kSyn) && synack->has(tcp_flag::kAck));
    if (!synack) return 0;
    EXPECT_EQ(synack->ack, iss + 1);
    auto r = send(iss + 1, synack->seq + 1, tcp_flag::kAck, {}, 65535);
    // The final ACK of the handshake must get no immediate reply.
    EXPECT_FALSE(r.has_value());
    return synack->seq;
  }

  FourTuple tuple;
  Instant now = Instant{} + std::chrono::seconds(1000);
  InputResult last;

 private:
  Stack& stack_;
  std::array<uint8_t, 2048> slot_{};
};

inline std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  // The (i >> 8) term shifts each 256-byte block: i = 0 gives seed, i = 256 gives seed + 1792 + 1
  // ≡ seed + 1 (mod 256), so a block landing 256 bytes off is caught.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
  return v;
}

}  // namespace qc::netstack::test

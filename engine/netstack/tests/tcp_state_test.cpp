// The TCP core driven segment by segment: what goes in, what comes out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "netstack/checksum.h"
#include "netstack/stack.h"
#include "segment_peer.h"

namespace qc::netstack {
namespace {
using namespace tcp_flag;
using namespace std::chrono_literals;
using test::Peer;
using test::Seg;

// A stack that accepts incoming SYNs, with 64 KiB buffers each way unless a test asks for others.
StackConfig accepting(uint32_t rx = 65536, uint32_t tx = 65536) {
  StackConfig c;
  c.accept_incoming = true;
  c.tcp.rx_buffer = rx;
  c.tcp.tx_buffer = tx;
  c.seed = 42;
  return c;
}

// The constructor completes the handshake and accepts, so every test starts ESTABLISHED with the
// peer's next byte at 1001 and ours at iss + 1.
struct Conn {
  Stack stack;
  Peer peer;
  SocketHandle h;
  uint32_t iss;
  // Looks the connection up by handle on every call.
  TcpConnection& c() { return *stack.get(h); }
  explicit Conn(StackConfig cfg = accepting(), bool v6 = false) : stack(cfg), peer(stack, v6) {
    iss = peer.handshake();
    h = *stack.accept();
  }
};

TEST(TcpHandshake, SynAckCarriesOptionsAndOneSocketPerTuple) {
  // 1 MiB needs a shift of 5: 1048576 >> 5 = 32768 fits the field, while shift 4 leaves 65536, one
  // too many.
  Stack stack(accepting(1 << 20));
  Peer peer(stack);
  auto synack = peer.send(5000, 0, kSyn, {}, 65535, 1200, 7);
  ASSERT_TRUE(synack);
  EXPECT_EQ(peer.last.event, InputEvent::Opened);
  EXPECT_EQ(synack->flags, kSyn | kAck);
  EXPECT_EQ(synack->ack, 5001u);
  EXPECT_EQ(synack->options.mss, 1460);
  EXPECT_EQ(synack->options.wscale, 5);  // 1 MiB needs a shift of 5 to fit 16 bits
  // A retransmitted SYN reaches the same socket and gets the same SYN-ACK.
  auto again = peer.send(5000, 0, kSyn, {}, 65535, 1200, 7);
  ASSERT_TRUE(again);
  EXPECT_EQ(peer.last.event, InputEvent::Delivered);
  EXPECT_EQ(again->seq, synack->seq);
  EXPECT_EQ(stack.socket_count(), 1u);
  EXPECT_FALSE(peer.send(5001, synack->seq + 1, kAck));
  auto h = stack.accept();
  ASSERT_TRUE(h);
  EXPECT_EQ(stack.get(*h)->state(), TcpState::Established);
  // The connection runs on the peer's 1200, below the 1460 we offered.
  EXPECT_EQ(stack.get(*h)->mss(), 1200u);
  EXPECT_FALSE(stack.accept());
}

// The accept path opens a connection only for a segment that asks for one:
// the same rule admission reserves by (opens_connection), checked on the
// packet the stack has already validated.
TEST(TcpHandshake, AcceptPathOpensOnlyForAPlainSyn) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint16_t client_port;
    InputEvent event;
  };
  const Case cases[] = {
      {"SYN", kSyn, 40000, InputEvent::Opened},
      {"SYN with FIN", kSyn | kFin, 40000, InputEvent::NoSocket},
      {"SYN with RST", kSyn | kRst, 40000, InputEvent::NoSocket},
      {"SYN with ACK", kSyn | kAck, 40000, InputEvent::NoSocket},
      {"SYN from port 0", kSyn, 0, InputEvent::NoSocket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack stack(accepting());
    Peer peer(stack);
    // Port 0 is set on the tuple before the packet is built, so it is inside the checksummed
    // segment.
    peer.tuple.client.port = c.client_port;
    const auto packet = peer.packet(5000, 0, c.flags);
    auto view = parse_packet(packet);
    ASSERT_TRUE(view);
    // opens_connection must agree with what the stack itself does with the same packet.
    EXPECT_EQ(opens_connection(*view), c.event == InputEvent::Opened);
    peer.feed(packet);
    EXPECT_EQ(peer.last.event, c.event);
    EXPECT_EQ(stack.socket_count(), c.event == InputEvent::Opened ? 1u : 0u);
  }
  // A broken checksum is refused before any connection exists.
  Stack stack(accepting());
  Peer peer(stack);
  auto packet = peer.packet(5000, 0, kSyn);
  // Flipping the last byte leaves the packet well-formed but its TCP checksum wrong.
  packet.back() ^= 1;
  EXPECT_FALSE(parse_packet(packet));
  peer.feed(packet);
  EXPECT_EQ(peer.last.event, InputEvent::Invalid);
  EXPECT_EQ(peer.last.error, ParseError::BadTcpChecksum);
  EXPECT_EQ(stack.socket_count(), 0u);
}

TEST(TcpHandshake, WithoutPeerWindowScaleNoneIsOffered) {
  Stack stack(accepting(1 << 20));
  Peer peer(stack);
  auto synack = peer.send(1, 0, kSyn, {}, 65535, 1460, -1);
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->options.wscale, -1);
}

TEST(TcpHandshake, BadAckInSynReceivedIsReset) {
  Stack stack(accepting());
  Peer peer(stack);
  auto synack = peer.send(1, 0, kSyn, {}, 65535, 1460, 7);
  // An ACK for 77 bytes beyond the SYN-ACK is unacceptable in SYN-RECEIVED; the reset takes that
  // ACK number as its sequence number.
  auto rst = peer.send(2, synack->seq + 77, kAck);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->flags, kRst);
  EXPECT_EQ(rst->seq, synack->seq + 77);
}

// Without an ACK flag the reset acknowledges the SYN (seq 0, ack 100 + 1); with one, the reset's
// sequence number is the segment's ACK number and no ACK is set.
TEST(TcpReset, SegmentsMatchingNoSocketAreAnsweredPerRfc793) {
  Stack stack;  // accepts nothing
  Peer peer(stack);
  auto r = peer.send(100, 0, kSyn);
  ASSERT_TRUE(r);
  EXPECT_EQ(peer.last.event, InputEvent::NoSocket);
  EXPECT_EQ(r->flags, kRst | kAck);
  EXPECT_EQ(r->seq, 0u);
  EXPECT_EQ(r->ack, 101u);
  const uint8_t data[10] = {};
  r = peer.send(100, 555, kAck, data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, kRst);
  EXPECT_EQ(r->seq, 555u);
  EXPECT_FALSE(peer.send(100, 555, kRst | kAck));  // never answer a reset
}

TEST(TcpReset, InvalidPacketsAreDroppedWithoutReply) {
  Stack stack(accepting());
  Peer peer(stack);
  auto p = peer.packet(1, 0, kSyn);
  p[p.size() - 1] ^= 1;  // checksum now wrong
  EXPECT_FALSE(peer.feed(p));
  EXPECT_EQ(peer.last.event, InputEvent::Invalid);
  EXPECT_EQ(peer.last.error, ParseError::BadTcpChecksum);
  EXPECT_EQ(stack.socket_count(), 0u);
}

TEST(TcpReset, InWindowResetClosesAndOffWindowGetsChallengeAck) {
  Conn k;
  // A reset whose sequence number is in the window but not exactly the next expected one only
  // draws a challenge ACK; only 1001 itself closes the connection.
  auto challenge = k.peer.send(1001 + 100, 0, kRst);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->flags, kAck);
  EXPECT_EQ(k.c().state(), TcpState::Established);
  EXPECT_FALSE(k.peer.send(1001, 0, kRst));
  EXPECT_EQ(k.c().state(), TcpState::Closed);
  EXPECT_EQ(k.c().error(), TcpError::Reset);
}

TEST(TcpReset, AbortSendsRst) {
  Conn k;
  k.c().abort();
  auto out = k.peer.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kRst | kAck);
  // iss + 1 is our next sequence number, as no data was sent.
  EXPECT_EQ(out[0].seq, k.iss + 1);
}

TEST(TcpData, InOrderDataIsDeliveredAndAckedEverySecondSegment) {
  Conn k;
  const auto d = test::bytes(3000);
  // With immediate_pair_ack on by default, the second in-order segment is acknowledged in its
  // immediate reply; the third waits for the 20 ms delayed-ACK timer.
  EXPECT_FALSE(k.peer.send(1001, k.iss + 1, kAck, std::span(d).first(1000)));  // delayed
  auto ack = k.peer.send(2001, k.iss + 1, kAck, std::span(d).subspan(1000, 1000));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack, 3001u);
  EXPECT_FALSE(k.peer.send(3001, k.iss + 1, kAck, std::span(d).subspan(2000)));
  k.peer.now += 25ms;  // delayed ACK timer
  auto late = k.peer.drain();
  ASSERT_EQ(late.size(), 1u);
  // 4001 = 1001 + 3000: all three segments in one ACK.
  EXPECT_EQ(late[0].ack, 4001u);
  std::vector<uint8_t> got(4000);
  got.resize(k.c().recv(got));
  EXPECT_EQ(got, d);
}

TEST(TcpData, OutOfOrderSegmentsAreReassembled) {
  Conn k;
  const auto d = test::bytes(4000);
  const uint32_t base = 1001;
  // Segments 3, 1, 4 (duplicate), 2 in that order.
  auto r = k.peer.send(base + 2000, k.iss + 1, kAck, std::span(d).subspan(2000, 1000));
  ASSERT_TRUE(r);
  // Each out-of-order segment is answered at once with the unchanged ACK, which the sender counts
  // as a duplicate.
  EXPECT_EQ(r->ack, base);  // duplicate ACK at once
  r = k.peer.send(base + 3000, k.iss + 1, kAck, std::span(d).subspan(3000, 1000));
  EXPECT_EQ(r->ack, base);
  r = k.peer.send(base, k.iss + 1, kAck, std::span(d).subspan(0, 1000));
  // Only 1001..2001 became in order; 3001..5001 is still held behind the hole at 2001.
  EXPECT_EQ(r->ack, base + 1000);  // hole partly filled: ACK at once
  // The repeated fourth segment changes nothing and is answered with the same ACK.
  r = k.peer.send(base + 3000, k.iss + 1, kAck, std::span(d).subspan(3000, 1000));
  EXPECT_EQ(r->ack, base + 1000);
  r = k.peer.send(base + 1000, k.iss + 1, kAck, std::span(d).subspan(1000, 1000));
  ASSERT_TRUE(r);
  // base + 4000 = 5001: the last hole releases all held bytes at once.
  EXPECT_EQ(r->ack, base + 4000);
  std::vector<uint8_t> got(5000);
  got.resize(k.c().recv(got));
  EXPECT_EQ(got, d);
}

TEST(TcpData, OutOfOrderDataIsReportedWithSackBlocks) {
  Stack stack(accepting());
  Peer peer(stack);
  // Built by hand because Peer::packet has no way to set sack_permitted.
  TcpHeaderOut syn{1000, 0, kSyn, 65535, 1460, 7};
  syn.sack_permitted = true;
  std::vector<uint8_t> pkt(tcp_packet_len(IpFamily::V4, syn, 0));
  build_tcp_packet(pkt, peer.tuple.client, peer.tuple.local, syn);
  auto synack = peer.feed(pkt);
  ASSERT_TRUE(synack);
  EXPECT_TRUE(synack->options.sack_permitted);
  peer.send(1001, synack->seq + 1, kAck);
  const auto d = test::bytes(1000);
  auto r = peer.send(1001 + 2000, synack->seq + 1, kAck, d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ack, 1001u);
  ASSERT_EQ(r->options.sack_count, 1);
  // The block covers the 1000 bytes sent at 1001 + 2000, as [3001, 4001).
  EXPECT_EQ(r->options.sack[0], std::make_pair(3001u, 4001u));
  r = peer.send(1001 + 5000, synack->seq + 1, kAck, d);
  ASSERT_EQ(r->options.sack_count, 2);
  EXPECT_EQ(r->options.sack[0], std::make_pair(6001u, 7001u));  // the latest segment's block first
  EXPECT_EQ(r->options.sack[1], std::make_pair(3001u, 4001u));
}

TEST(TcpData, FinBeforeMissingDataWaitsForTheData) {
  Conn k;
  const auto d = test::bytes(200);
  // 100 bytes at 1101..1201 with the FIN at 1201, held while 1001..1101 is missing.
  k.peer.send(1101, k.iss + 1, kAck | kFin, std::span(d).subspan(100));
  EXPECT_EQ(k.c().state(), TcpState::Established);
  auto r = k.peer.send(1001, k.iss + 1, kAck, std::span(d).first(100));
  ASSERT_TRUE(r);
  // 1202 = 1201 + 1: the FIN is acknowledged as soon as the hole is filled.
  EXPECT_EQ(r->ack, 1202u);
  EXPECT_EQ(k.c().state(), TcpState::CloseWait);
  std::vector<uint8_t> got(300);
  got.resize(k.c().recv(got));
  EXPECT_EQ(got, d);
  EXPECT_TRUE(k.c().recv_finished());
}

TEST(TcpData, SendRespectsPeerWindowAndMss) {
  Conn k;
  const auto d = test::bytes(10000);
  // Peer shrinks its window to 3000 bytes (scale 7 → field 23 = 2944).
  k.peer.send(1001, k.iss + 1, kAck, {}, 23);
  EXPECT_EQ(k.c().send(d), d.size());
  auto out = k.peer.drain();
  size_t sent = 0;
  for (auto& s : out) {
    EXPECT_LE(s.payload.size(), 1460u);
    sent += s.payload.size();
  }
  // The bounds admit two full 1460-byte segments (2920) alone, or with the 24 bytes the window
  // leaves after them.
  EXPECT_LE(sent, 2944u);
  EXPECT_GE(sent, 2920u);
}

TEST(TcpRetransmit, TimeoutResendsFromFirstUnackedAndBacksOff) {
  Conn k;
  const auto d = test::bytes(3000);
  k.c().send(d);
  auto first = k.peer.drain();
  // 3000 bytes go out as 1460 + 1460 + 80.
  ASSERT_EQ(first.size(), 3u);
  k.peer.now += 50ms;
  // A first RTT sample of 50 ms gives SRTT 50 and RTTVAR 25, so RTO = 50 + 4 × 25 = 150 ms, raised
  // to the 200 ms min_rto; the timer is rearmed at this ACK.
  k.peer.send(1001, k.iss + 1 + 1460, kAck);  // first segment acknowledged: RTT 50 ms, RTO at its 200 ms floor
  // Nothing new: every queued byte is already in flight.
  EXPECT_TRUE(k.peer.drain().empty());
  // 260 ms is past the 250 ms deadline (50 + 200).
  k.peer.now += 210ms;
  auto again = k.peer.drain();
  ASSERT_EQ(again.size(), 1u);  // congestion window back to one segment
  EXPECT_EQ(again[0].seq, k.iss + 1 + 1460);
  EXPECT_EQ(again[0].payload, std::vector<uint8_t>(d.begin() + 1460, d.begin() + 2920));
  k.peer.now += 300ms;  // backed off to 400 ms: nothing yet
  EXPECT_TRUE(k.peer.drain().empty());
  k.peer.now += 110ms;
  // The timer restarted at 260 ms with 400 ms, so it fires at 660 ms; 670 ms is past it.
  EXPECT_EQ(k.peer.drain().size(), 1u);
}

TEST(TcpRetransmit, ThreeDuplicateAcksTriggerFastRetransmit) {
  Conn k;
  const auto d = test::bytes(8 * 1460);
  k.c().send(d);
  auto sent = k.peer.drain();
  ASSERT_EQ(sent.size(), 8u);
  const uint32_t una = k.iss + 1;
  // These pure ACKs repeat the same ACK number and window, so each counts as a duplicate; two are
  // not enough.
  for (int i = 0; i < 2; ++i) k.peer.send(1001, una, kAck);
  EXPECT_TRUE(k.peer.drain().empty());
  k.peer.send(1001, una, kAck);
  auto rtx = k.peer.drain();
  ASSERT_GE(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].seq, una);
  EXPECT_EQ(rtx[0].payload.size(), 1460u);
  // Partial ACK in recovery retransmits the next hole at once.
  k.peer.send(1001, una + 2 * 1460, kAck);
  auto next = k.peer.drain();
  ASSERT_GE(next.size(), 1u);
  EXPECT_EQ(next[0].seq, una + 2 * 1460);
}

TEST(TcpRetransmit, GivesUpAfterTheRetransmitLimit) {
  StackConfig cfg = accepting();
  // With 3 as the limit and 70 s steps past the 60 s max_rto, each step lets a retransmission
  // timer expire, so the connection ends within the 10 steps.
  cfg.tcp.max_retransmits = 3;
  Conn k(cfg);
  const uint8_t b[1] = {1};
  k.c().send(b);
  k.peer.drain();
  for (int i = 0; i < 10 && k.c().state() != TcpState::Closed; ++i) {
    k.peer.now += 70s;
    k.peer.drain();
  }
  EXPECT_EQ(k.c().state(), TcpState::Closed);
  EXPECT_EQ(k.c().error(), TcpError::TimedOut);
}

TEST(TcpClose, PeerClosesFirst) {
  Conn k;
  auto ack = k.peer.send(1001, k.iss + 1, kAck | kFin);
  ASSERT_TRUE(ack);
  // 1002 = 1001 + 1 for the FIN.
  EXPECT_EQ(ack->ack, 1002u);
  EXPECT_EQ(k.c().state(), TcpState::CloseWait);
  EXPECT_TRUE(k.c().recv_finished());
  const uint8_t reply[3] = {1, 2, 3};
  k.c().send(reply);  // still allowed in CLOSE-WAIT
  k.c().close();
  auto out = k.peer.drain();
  ASSERT_EQ(out.size(), 1u);
  // The 3 bytes and our FIN go out in one segment.
  EXPECT_EQ(out[0].flags, kAck | kPsh | kFin);
  EXPECT_EQ(k.c().state(), TcpState::LastAck);
  // iss + 5 = iss + 1 + 3 data bytes + 1 FIN: everything we sent.
  k.peer.send(1002, k.iss + 5, kAck);
  EXPECT_EQ(k.c().state(), TcpState::Closed);
  EXPECT_EQ(k.c().error(), TcpError::None);
}

// The peer's FIN is acknowledged at once, or (immediate_fin_ack off) by our
// own FIN when we close within the delayed-ACK time, or else by a pure ACK
// once that time is up; never twice, and never left unacknowledged.
TEST(TcpClose, PeerFinIsAcknowledgedOnceAtOnceOrByOurFin) {
  struct Case {
    const char* name;
    bool immediate;
    std::chrono::milliseconds close_after;  // when we close, after the peer's FIN
    bool ack_at_once, ack_alone_later, ack_on_our_fin;
  };
  const Case cases[] = {
      {"immediate, close soon", true, 1ms, true, false, true},
      {"delayed, close soon", false, 1ms, false, false, true},
      {"delayed, close late", false, 30ms, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StackConfig cfg = accepting();
    cfg.tcp.immediate_fin_ack = c.immediate;
    Conn k(cfg);
    auto at_once = k.peer.send(1001, k.iss + 1, kAck | kFin);
    EXPECT_EQ(bool(at_once), c.ack_at_once);
    if (at_once) {
      EXPECT_EQ(at_once->ack, 1002u);
    }
    EXPECT_EQ(k.c().state(), TcpState::CloseWait);
    EXPECT_TRUE(k.c().recv_finished());
    // Until we close: a pure ACK only once the delayed-ACK time is up.
    std::vector<Seg> before_close;
    for (auto waited = 0ms; waited < c.close_after; waited += 1ms) {
      k.peer.now += 1ms;
      for (const Seg& s : k.peer.drain()) before_close.push_back(s);
    }
    ASSERT_EQ(before_close.size(), c.ack_alone_later ? 1u : 0u);
    if (c.ack_alone_later) {
      EXPECT_EQ(before_close[0].flags, kAck);
      EXPECT_EQ(before_close[0].ack, 1002u);
    }
    k.c().close();
    auto fin = k.peer.drain();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0].flags, kAck | kFin);
    EXPECT_EQ(fin[0].ack, 1002u);
    k.peer.now += 50ms;
    EXPECT_TRUE(k.peer.drain().empty());  // nothing left pending
    // iss + 2 acknowledges our FIN, which follows no data.
    k.peer.send(1002, k.iss + 2, kAck);
    EXPECT_EQ(k.c().state(), TcpState::Closed);
    EXPECT_EQ(k.c().error(), TcpError::None);
  }
}

TEST(TcpClose, WeCloseFirstThroughFinWait2AndTimeWait) {
  Conn k;
  k.c().close();
  auto fin = k.peer.drain();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].has(kFin));
  EXPECT_EQ(k.c().state(), TcpState::FinWait1);
  // Acknowledging our FIN at iss + 1 moves FIN-WAIT-1 to FIN-WAIT-2.
  k.peer.send(1001, k.iss + 2, kAck);
  EXPECT_EQ(k.c().state(), TcpState::FinWait2);
  // Half-closed: the peer still sends data.
  const auto d = test::bytes(10);
  k.peer.send(1001, k.iss + 2, kAck, d);
  // The 10 bytes took 1001..1011, so the FIN sits at 1011 and is acknowledged as 1012.
  auto ack = k.peer.send(1011, k.iss + 2, kAck | kFin);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack, 1012u);
  EXPECT_EQ(k.c().state(), TcpState::TimeWait);
  // A retransmitted FIN is acknowledged again.
  ack = k.peer.send(1011, k.iss + 2, kAck | kFin);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack, 1012u);
  // 11 s is past the 10 s time_wait default.
  k.peer.now += 11s;
  k.peer.drain();
  EXPECT_EQ(k.c().state(), TcpState::Closed);
}

TEST(TcpClose, SimultaneousCloseGoesThroughClosing) {
  Conn k;
  k.c().close();
  k.peer.drain();
  // Acknowledging iss + 1 leaves our FIN at iss + 1 unacknowledged.
  k.peer.send(1001, k.iss + 1, kAck | kFin);  // FIN that does not yet ack ours
  EXPECT_EQ(k.c().state(), TcpState::Closing);
  k.peer.send(1002, k.iss + 2, kAck);
  EXPECT_EQ(k.c().state(), TcpState::TimeWait);
}

// Every answer to an unwanted segment goes out once: afterwards the stack has
// nothing more to send and no timer due, in every state a connection can be
// in. An answer left pending would be sent again by every later poll, without
// end: a flood of one ACK that keeps the stack's loop from anything else.
TEST(TcpQuiet, AnswersToUnwantedSegmentsGoOutOnceInEveryState) {
  struct Entered {
    uint32_t peer_seq;  // the peer's next sequence number
    uint32_t our_next;  // what the peer acknowledges when it has everything
  };
  struct State {
    const char* name;
    TcpState state;
    std::function<Entered(Stack&, Peer&)> enter;  // leaves nothing due
  };
  auto established = [](Stack& stack, Peer& peer) {
    const uint32_t iss = peer.handshake();
    (void)stack.accept();
    // The handshake's default iss of 1000 puts the peer's next byte at 1001.
    return Entered{1001, iss + 1};
  };
  auto close_ours = [](Stack& stack, Peer& peer, Entered e) {
    stack.get(*stack.find(peer.tuple))->close();
    peer.drain();  // our FIN
    // Our FIN takes one sequence number, so the peer must acknowledge one more.
    return Entered{e.peer_seq, e.our_next + 1};
  };
  auto peer_fin = [](Peer& peer, Entered e) {
    peer.send(e.peer_seq, e.our_next, kAck | kFin);
    // The peer's FIN takes one sequence number of its own.
    return Entered{e.peer_seq + 1, e.our_next};
  };
  const State states[] = {
      {"SYN-RECEIVED", TcpState::SynReceived,
       [](Stack&, Peer& peer) {
         auto synack = peer.send(1000, 0, kSyn, {}, 65535, 1460, 7);
         // Without a SYN-ACK our_next is 0; the state check in the loop then fails the case.
         return Entered{1001, synack ? synack->seq + 1 : 0};
       }},
      {"ESTABLISHED", TcpState::Established, established},
      {"CLOSE-WAIT", TcpState::CloseWait,
       [&](Stack& stack, Peer& peer) { return peer_fin(peer, established(stack, peer)); }},
      {"LAST-ACK", TcpState::LastAck,
       [&](Stack& stack, Peer& peer) { return close_ours(stack, peer, peer_fin(peer, established(stack, peer))); }},
      {"FIN-WAIT-1", TcpState::FinWait1,
       [&](Stack& stack, Peer& peer) { return close_ours(stack, peer, established(stack, peer)); }},
      {"FIN-WAIT-2", TcpState::FinWait2,
       [&](Stack& stack, Peer& peer) {
         const Entered e = close_ours(stack, peer, established(stack, peer));
         // The peer acknowledges our FIN, leaving FIN-WAIT-1.
         peer.send(e.peer_seq, e.our_next, kAck);
         return e;
       }},
      {"TIME-WAIT", TcpState::TimeWait,
       [&](Stack& stack, Peer& peer) {
         const Entered e = close_ours(stack, peer, established(stack, peer));
         peer.send(e.peer_seq, e.our_next, kAck);
         // The peer's FIN after its ACK of ours reaches TIME-WAIT.
         return peer_fin(peer, e);
       }},
  };
  struct Unwanted {
    const char* name;
    std::function<void(Peer&, Entered)> send;
  };
  const auto data = test::bytes(100);
  const Unwanted segments[] = {
      {"a SYN with another sequence number", [](Peer& p, Entered e) { p.send(e.peer_seq + 0x40000000, 0, kSyn); }},
      {"data far beyond the window",
       [&](Peer& p, Entered e) { p.send(e.peer_seq + 0x10000000, e.our_next, kAck, data); }},
      {"an old pure ACK", [](Peer& p, Entered e) { p.send(e.peer_seq - 70000, e.our_next, kAck); }},
      {"a keep-alive probe", [](Peer& p, Entered e) { p.send(e.peer_seq - 1, e.our_next, kAck); }},
      {"a reset outside the window", [](Peer& p, Entered e) { p.send(e.peer_seq + 0x10000000, 0, kRst); }},
      {"an ACK of data never sent", [](Peer& p, Entered e) { p.send(e.peer_seq, e.our_next + 100000, kAck); }},
  };
  for (const auto& state : states) {
    for (const auto& segment : segments) {
      SCOPED_TRACE(std::string(state.name) + ", " + segment.name);
      Stack stack(accepting());
      Peer peer(stack);
      const Entered entered = state.enter(stack, peer);
      const auto handle = stack.find(peer.tuple);
      ASSERT_TRUE(handle);
      ASSERT_EQ(stack.get(*handle)->state(), state.state);
      // The enter functions must leave nothing to send; otherwise the check after the unwanted
      // segment could not tell whose output it saw.
      ASSERT_TRUE(peer.drain().empty());
      segment.send(peer, entered);  // answered at most once, right away
      EXPECT_EQ(peer.drain().size(), 0u);
      // Any deadline left must lie strictly in the future; a deadline at now would fire again on
      // every poll.
      const auto due = stack.next_deadline();
      EXPECT_TRUE(!due || *due > peer.now);
    }
  }
}

TEST(TcpWindow, ZeroWindowIsAdvertisedAndProbesAreAnswered) {
  Conn k(accepting(4096));
  const auto d = test::bytes(4096);
  // Sequence numbers 1001, 2461 and 3921 carry 1460 + 1460 + 1176 = 4096 bytes, filling the
  // 4096-byte receive buffer.
  auto r = k.peer.send(1001, k.iss + 1, kAck, std::span(d).first(1460));
  k.peer.send(2461, k.iss + 1, kAck, std::span(d).subspan(1460, 1460));
  r = k.peer.send(3921, k.iss + 1, kAck, std::span(d).subspan(2920));
  // 30 ms lets the 20 ms delayed ACK for the third segment go out.
  k.peer.now += 30ms;
  auto acks = k.peer.drain();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack, 1001u + 4096);
  EXPECT_EQ(acks.back().window, 0);
  // A zero-window probe (one byte beyond the window) is answered with the window, not taken.
  const uint8_t one[1] = {0x55};
  // 1001 + 4096 = 5097 is the next expected byte, one past a window of zero.
  r = k.peer.send(1001 + 4096, k.iss + 1, kAck, one);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ack, 1001u + 4096);
  EXPECT_EQ(r->window, 0);
  // Reading opens the window and announces it.
  std::vector<uint8_t> buf(4096);
  // The read frees the whole buffer, and the window update that follows is the single segment
  // drain() finds.
  EXPECT_EQ(k.c().recv(buf), 4096u);
  auto upd = k.peer.drain();
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_GT(upd[0].window, 0);
}

TEST(TcpWindow, PersistProbesAZeroWindowPeer) {
  Conn k;
  // A window field of 0 stays 0 whatever the shift.
  k.peer.send(1001, k.iss + 1, kAck, {}, 0);  // peer closes its window
  const auto d = test::bytes(100);
  k.c().send(d);
  EXPECT_TRUE(k.peer.drain().empty());
  // By 1100 ms, past the 1 s initial_rto, one persist probe has gone out.
  k.peer.now += 1100ms;
  auto probe = k.peer.drain();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].seq, k.iss);  // snd.una - 1, no data
  EXPECT_TRUE(probe[0].payload.empty());
  // Field 100 with the peer's shift of 7 is 12800 bytes, room for all 100.
  k.peer.send(1001, k.iss + 1, kAck, {}, 100);  // window opens
  auto data = k.peer.drain();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].payload, d);
}

TEST(TcpTimers, KeepAliveEvery28sAndAbortAfter7200sOfSilence) {
  Conn k;
  auto d = k.stack.next_deadline();
  ASSERT_TRUE(d);
  // The first keep-alive is due 28 s (keepalive_interval) after the handshake.
  EXPECT_EQ(*d, k.peer.now + 28s);
  k.peer.now += 28s;
  auto probe = k.peer.drain();
  ASSERT_EQ(probe.size(), 1u);
  // iss is one below the next unacknowledged byte: the probe carries an old sequence number and no
  // data.
  EXPECT_EQ(probe[0].seq, k.iss);
  EXPECT_TRUE(probe[0].payload.empty());
  // No probe is answered; 300 steps of 28 s reach 8400 s, past the 7200 s inactivity_timeout.
  for (int i = 0; i < 300 && k.c().state() != TcpState::Closed; ++i) {
    k.peer.now += 28s;
    k.peer.drain();
  }
  EXPECT_EQ(k.c().state(), TcpState::Closed);
  EXPECT_EQ(k.c().error(), TcpError::TimedOut);
}

// What the peer sends of its own (the session's activity) against what only
// answers us: the ACK that answers our keep-alive probe must not keep an idle
// connection looking busy, while the peer's own keep-alive probe does.
TEST(TcpActivity, LastHeardCountsWhatThePeerSendsOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> send;
    bool heard;
  };
  const auto d = test::bytes(100);
  const uint8_t one[1] = {0};
  const Case cases[] = {
      {"data", [&](Conn& k) { k.peer.send(1001, k.iss + 1, kAck, d); }, true},
      {"a zero-byte keep-alive probe", [](Conn& k) { k.peer.send(1000, k.iss + 1, kAck); }, true},
      {"a one-byte keep-alive probe", [&](Conn& k) { k.peer.send(1000, k.iss + 1, kAck, one); }, true},
      {"an acknowledgement of new data",
       [&](Conn& k) {
         k.c().send(d);
         k.peer.drain();
         // The ACK covers the 100 bytes just sent: new data acknowledged.
         k.peer.send(1001, k.iss + 1 + 100, kAck);
       },
       true},
      {"a new window", [](Conn& k) { k.peer.send(1001, k.iss + 1, kAck, {}, 1000); }, true},
      {"a FIN", [](Conn& k) { k.peer.send(1001, k.iss + 1, kAck | kFin); }, true},
      {"the answer to our keep-alive probe",
       [](Conn& k) {
         k.peer.now += 28s;
         ASSERT_EQ(k.peer.drain().size(), 1u);  // our probe
         // Same ACK number and window as before: it only answers our probe.
         k.peer.send(1001, k.iss + 1, kAck);
       },
       false},
      {"a duplicate acknowledgement", [](Conn& k) { k.peer.send(1001, k.iss + 1, kAck); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn k;
    const Instant opened = k.peer.now;
    EXPECT_EQ(k.c().last_heard(), opened);
    // 29 s later, so a counted segment moves last_heard visibly away from opened.
    k.peer.now += 29s;
    c.send(k);
    EXPECT_EQ(k.c().last_heard(), c.heard ? k.peer.now : opened);
    EXPECT_NE(k.c().state(), TcpState::Closed);
  }
}

TEST(TcpIpv6, HandshakeDataAndEchoOverIpv6) {
  Conn k(accepting(), true);
  const auto d = test::bytes(500);
  k.c().send(d);
  auto out = k.peer.drain();
  // 500 bytes fit one segment at any MSS the handshake gives.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, d);
}

std::vector<uint8_t> echo_request(bool v6) {
  // Type 8 (IPv4) or 128 (IPv6) echo request, identifier 0x1234, sequence 1, payload "ping!"; the
  // checksum field at bytes 2..3 is zero while the sum is taken.
  std::vector<uint8_t> msg = {uint8_t(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', '!'};
  const IpAddr src = v6 ? *IpAddr::parse("fd00::1") : IpAddr::v4(10, 0, 0, 1);
  const IpAddr dst = v6 ? *IpAddr::parse("2001:db8::9") : IpAddr::v4(1, 1, 1, 1);
  const uint8_t proto = v6 ? kProtoIcmpV6 : kProtoIcmp;
  // Only ICMPv6 covers a pseudo-header in its checksum; ICMPv4 sums the message alone.
  uint64_t sum = v6 ? pseudo_header_sum(src, dst, proto, uint32_t(msg.size())) : 0;
  const uint16_t c = checksum_fold(checksum_add(sum, msg.data(), msg.size()));
  std::memcpy(&msg[2], &c, 2);
  std::vector<uint8_t> pkt(ip_header_len(src.family) + msg.size());
  // TTL 64; h is the IP header length, where the message starts.
  const size_t h = write_ip_header(pkt.data(), src, dst, proto, msg.size(), 64);
  std::memcpy(pkt.data() + h, msg.data(), msg.size());
  return pkt;
}

TEST(Icmp, EchoRequestsAreAnsweredForBothFamilies) {
  for (bool v6 : {false, true}) {
    Stack stack;
    std::array<uint8_t, 1500> out{};
    const auto req = echo_request(v6);
    auto r = stack.input(req, Instant{}, out);
    EXPECT_EQ(r.event, InputEvent::Echo);
    ASSERT_EQ(r.reply_len, req.size());
    auto ip = parse_ip({out.data(), r.reply_len});
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src, parse_ip(req)->dst);
    // Type 0 (IPv4) or 129 (IPv6) is the echo reply.
    EXPECT_EQ(ip->payload[0], v6 ? 129 : 0);
    uint64_t sum = v6 ? pseudo_header_sum(ip->src, ip->dst, kProtoIcmpV6, uint32_t(ip->payload.size())) : 0;
    // Summing the reply together with its own checksum folds to 0 here only when that checksum is
    // right.
    EXPECT_EQ(checksum_fold(checksum_add(sum, ip->payload.data(), ip->payload.size())), 0);
    // A corrupted request is not answered.
    auto bad = req;
    bad.back() ^= 1;
    // The flipped payload byte breaks the checksum, and the stack gives no reply.
    EXPECT_EQ(stack.input(bad, Instant{}, out).reply_len, 0u);
  }
}

}  // namespace
}  // namespace qc::netstack

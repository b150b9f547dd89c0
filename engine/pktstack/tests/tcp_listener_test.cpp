// The TCP listener, its runner and TcpStream, driven by crafted client segments.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>

#include "netstack/wire.h"
#include "pktstack/stack.h"
#include "run_loop.h"

namespace qc::pktstack {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace netstack::tcp_flag;

struct Seg {
  uint32_t seq, ack;
  uint8_t flags;
  std::vector<uint8_t> payload;
  uint16_t window = 0;
};

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    StackBuilder b;
    b.enable_tcp = true;
    b.enable_icmp = true;
    b.mtu = 1500;
    b.tcp_rx_buffer_size = 16384;
    b.tcp_tx_buffer_size = 16384;
    auto parts = std::move(b).build();
    ASSERT_TRUE(parts);
    stack_.emplace(std::move(parts->stack));
    listener_.emplace(std::move(*parts->tcp));
    stats_ = listener_->close_stats();
    asio::co_spawn(io_, std::move(*parts->runner), [this](std::exception_ptr, Expected<void, StackError>) { runner_done_ = true; });
    asio::co_spawn(io_, collect_out(), asio::detached);
    asio::co_spawn(io_, collect_streams(), asio::detached);
  }
  void TearDown() override {
    streams_.clear();
    settle(50ms);
  }
  asio::awaitable<void> collect_out() {
    while (auto p = co_await stack_->next()) {
      auto ip = netstack::parse_ip(*p);
      if (!ip || ip->protocol != netstack::kProtoTcp) continue;
      auto t = netstack::parse_tcp(*ip);
      if (t) out_.push_back({t->seq, t->ack, t->flags, {t->payload.begin(), t->payload.end()}, t->window});
    }
  }
  asio::awaitable<void> collect_streams() {
    while (auto s = co_await listener_->next()) streams_.push_back(std::move(*s));
  }
  void send(uint32_t seq, uint32_t ack, uint8_t flags, std::span<const uint8_t> data = {}, uint16_t port = 40000) {
    netstack::TcpHeaderOut h{seq, ack, flags, 65535, uint16_t(flags & kSyn ? 1460 : 0), -1};
    const netstack::SocketAddr c{netstack::IpAddr::v4(10, 0, 0, 1), port}, d{netstack::IpAddr::v4(1, 2, 3, 4), 80};
    Packet p(netstack::tcp_packet_len(netstack::IpFamily::V4, h, data.size()));
    netstack::build_tcp_packet(p, c, d, h, data);
    ASSERT_TRUE(stack_->send(std::move(p)));
    ASSERT_TRUE(*test::run(io_, stack_->ready()));
    settle();
  }
  // Runs the stack for `d`, then whatever is ready: a thread that lost its
  // core for longer than `d` would otherwise return having run nothing.
  void settle(std::chrono::milliseconds d = 30ms) {
    io_.restart();
    io_.run_for(d);
    io_.restart();
    io_.poll();
  }
  std::vector<Seg> take() {
    std::vector<Seg> v(out_.begin(), out_.end());
    out_.clear();
    return v;
  }
  // Handshake; returns the stack's ISS.
  uint32_t connect(uint16_t port = 40000) {
    send(1000, 0, kSyn, {}, port);
    auto o = take();
    EXPECT_EQ(o.size(), 1u);
    if (o.empty()) return 0;
    EXPECT_EQ(o[0].flags, kSyn | kAck);
    send(1001, o[0].seq + 1, kAck, {}, port);
    return o[0].seq;
  }

  std::optional<Stack> stack_;
  std::optional<TcpListener> listener_;
  std::shared_ptr<TcpCloseStats> stats_;
  std::deque<Seg> out_;
  std::vector<TcpStream> streams_;
  bool runner_done_ = false;
  asio::io_context io_;  // last: its pending coroutines go before the objects they use
};

TEST_F(Listener, OneStreamPerTupleAndDataBothWays) {
  send(1000, 0, kSyn);
  send(1000, 0, kSyn);  // retransmitted SYN
  auto o = take();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].seq, o[1].seq);
  ASSERT_EQ(streams_.size(), 1u);  // queued at the SYN, before the handshake completed
  EXPECT_EQ(streams_[0].client().port(), 40000);
  EXPECT_EQ(streams_[0].destination().address().to_string(), "1.2.3.4");
  const uint32_t iss = o[0].seq;
  send(1001, iss + 1, kAck);
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  send(1001, iss + 1, kAck | kPsh, hello);
  send(1006, iss + 1, kAck | kFin);
  TcpStream& s = streams_[0];
  std::vector<uint8_t> buf(100);
  auto n = test::run(io_, s.read(buf));
  ASSERT_EQ(*n, 5u);
  EXPECT_TRUE(std::equal(hello.begin(), hello.end(), buf.begin()));
  EXPECT_EQ(*test::run(io_, s.read(buf)), 0u);  // end of stream after the FIN
  const std::vector<uint8_t> reply = {'o', 'k'};
  EXPECT_EQ(**test::run(io_, s.write(reply)), 2u);
  settle();
  bool saw = false;
  for (auto& seg : take()) saw |= seg.payload == reply;
  EXPECT_TRUE(saw);
}

// A SYN that carries FIN is dropped unanswered, as the kernel does, and opens
// nothing; a SYN on the same port afterwards is answered normally.
TEST_F(Listener, SynWithFinIsDroppedUnanswered) {
  for (uint8_t flags : {uint8_t(kSyn | kFin), uint8_t(kSyn | kFin | kPsh), uint8_t(kSyn | kFin | kRst)}) {
    SCOPED_TRACE(int(flags));
    send(1000, 0, flags);
    EXPECT_TRUE(take().empty());
    EXPECT_TRUE(streams_.empty());
  }
  send(1000, 0, kSyn);
  auto o = take();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, kSyn | kAck);
  EXPECT_EQ(streams_.size(), 1u);
}

TEST_F(Listener, ShutdownCompletesAtFinWait2AndDropThenOrphans) {
  const uint32_t iss = connect();
  ASSERT_EQ(streams_.size(), 1u);
  TcpStream s = std::move(streams_[0]);
  streams_.clear();
  bool shut = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { shut = bool(co_await s.shutdown()); }, asio::detached);
  settle();
  auto o = take();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].flags & kFin);
  EXPECT_FALSE(shut);
  send(1001, iss + 2, kAck);  // FIN acknowledged: FIN-WAIT-2
  EXPECT_TRUE(shut);          // without waiting for the peer's FIN
  const uint8_t x[1] = {1};
  EXPECT_FALSE(*test::run(io_, s.write(x)));  // broken pipe after shutdown
  { TcpStream gone = std::move(s); }          // drop in FIN-WAIT-2 with nothing unread
  settle();
  EXPECT_EQ(stats_->orphaned_after_response(), 1u);
  EXPECT_TRUE(take().empty());  // no reset
  send(1001, iss + 2, kAck);    // late bare ACK: swallowed
  EXPECT_TRUE(take().empty());
  send(1001, iss + 2, kAck | kFin);  // FIN: orphan entry gone, no socket → reset
  o = take();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].flags & kRst);
}

TEST_F(Listener, PayloadOnAnOrphanCountsAResetAfterResponse) {
  const uint32_t iss = connect();
  TcpStream s = std::move(streams_[0]);
  streams_.clear();
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { (void)co_await s.shutdown(); }, asio::detached);
  settle();
  send(1001, iss + 2, kAck);
  { TcpStream gone = std::move(s); }
  settle();
  take();
  const uint8_t late[3] = {1, 2, 3};
  send(1001, iss + 2, kAck, late);
  EXPECT_EQ(stats_->resets_after_response(), 1u);
  auto o = take();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].flags & kRst);
}

TEST_F(Listener, DroppingAnEstablishedStreamResetsAndANewSynGetsANewStream) {
  connect();
  ASSERT_EQ(streams_.size(), 1u);
  streams_.clear();  // drop while ESTABLISHED
  settle();
  auto o = take();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].flags & kRst);
  send(5000, 0, kSyn);  // same 4-tuple again
  EXPECT_EQ(streams_.size(), 1u);
  o = take();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].flags, kSyn | kAck);
  EXPECT_EQ(o[0].ack, 5001u);
}

TEST_F(Listener, ClosedWaitsForTheConnectionToGo) {
  const uint32_t iss = connect();
  TcpStream& s = streams_[0];
  bool gone = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { co_await s.closed(); gone = true; }, asio::detached);
  settle();
  EXPECT_FALSE(gone);
  send(1001, iss + 1, kRst);
  EXPECT_TRUE(gone);
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(*test::run(io_, s.read(buf)), 0u);  // a read never fails, also after a reset
}

// A burst of SYNs whose SYN-ACKs are never acknowledged: every half-open
// connection is given up within seconds (not the minute of six SYN-ACK
// rounds), so the admission it holds comes back; a later client connects.
TEST_F(Listener, HalfOpenConnectionsAreGivenUpWithinSeconds) {
  constexpr uint16_t kBurst = 8;
  for (uint16_t i = 0; i < kBurst; ++i) send(1000, 0, kSyn, {}, uint16_t(41000 + i));
  ASSERT_EQ(streams_.size(), kBurst);
  const auto begin = std::chrono::steady_clock::now();
  std::size_t gone = 0;
  for (auto& stream : streams_)
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { co_await stream.closed(); ++gone; }, asio::detached);
  // Generous bound for a loaded machine; the unfixed stack took 63 s.
  for (int turn = 0; turn < 400 && gone < kBurst; ++turn) settle(100ms);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(gone, kBurst);
  EXPECT_LT(took, 40s);
  std::size_t syn_acks = 0;
  for (auto& seg : take()) syn_acks += seg.flags == (kSyn | kAck);
  EXPECT_EQ(syn_acks, kBurst * 3u);  // the first and two retransmissions each
  streams_.clear();
  settle();
  take();
  send(1000, 0, kSyn, {}, 42000);
  EXPECT_EQ(streams_.size(), 1u);
  bool answered = false;
  for (auto& seg : take()) answered |= seg.flags == (kSyn | kAck);
  EXPECT_TRUE(answered);
}

// Bytes 0.. of a test stream: a position's byte differs from its neighbours'.
std::vector<uint8_t> pattern(size_t from, size_t count) {
  std::vector<uint8_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = uint8_t((from + i) * 7 + (from + i) / 251);
  return v;
}

std::vector<uint8_t> joined(const TcpStream::Lent& lent) {
  std::vector<uint8_t> v(lent.first.begin(), lent.first.end());
  v.insert(v.end(), lent.second.begin(), lent.second.end());
  return v;
}

// A stream is woken only once what the same pass gave the tunnel is queued:
// the ACK for bytes it can now read, the segments made of bytes it wrote
// before it got room to write more. The relay behind the stream then spends
// its turn on the outbound after the tunnel's writer, not before, and the
// client's next data (or the next ACK) is not held up behind it.
TEST_F(Listener, StreamsWakeAfterTheOutputOfTheirPassIsQueued) {
  const uint32_t iss = connect();
  TcpStream s = std::move(streams_[0]);
  streams_.clear();
  take();
  const netstack::SocketAddr c{netstack::IpAddr::v4(10, 0, 0, 1), 40000}, d{netstack::IpAddr::v4(1, 2, 3, 4), 80};
  auto push = [&](uint32_t seq, uint32_t ack, std::span<const uint8_t> data) {
    netstack::TcpHeaderOut h{seq, ack, uint8_t(kAck | (data.empty() ? 0 : kPsh)), 65535, 0, -1};
    Packet p(netstack::tcp_packet_len(netstack::IpFamily::V4, h, data.size()));
    netstack::build_tcp_packet(p, c, d, h, data);
    ASSERT_TRUE(stack_->send(std::move(p)));
    auto handed = stack_->ready_now();  // into the inbox without running the runner
    ASSERT_TRUE(handed && *handed);
  };
  {
    SCOPED_TRACE("bytes to read: the ACK first");
    std::optional<size_t> queued_at_wake;
    std::vector<uint8_t> buf(8192);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      (void)co_await s.read(buf);
      queued_at_wake = out_.size();
    }, asio::detached);
    settle();
    // Two segments in one batch: acknowledged together in the runner's pass.
    const auto data = pattern(0, 2800);
    push(1001, iss + 1, std::span(data).first(1400));
    push(1001 + 1400, iss + 1, std::span(data).subspan(1400));
    settle();
    ASSERT_TRUE(queued_at_wake);
    EXPECT_GE(*queued_at_wake, 1u);
    auto o = take();
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(o.front().ack, 1001u + 2800u);
  }
  {
    SCOPED_TRACE("room to write: the segments first");
    // More than the stream's ring and the connection's together: the writer
    // waits for room, which the client's ACK makes.
    const auto data = pattern(0, 40000);
    std::vector<size_t> queued_at_wake;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      std::span<const uint8_t> rest(data);
      while (!rest.empty()) {
        auto n = co_await s.write(rest);
        if (!n) co_return;
        queued_at_wake.push_back(out_.size());
        rest = rest.subspan(*n);
      }
    }, asio::detached);
    settle();
    auto o = take();
    ASSERT_FALSE(o.empty());
    uint32_t sent_to = iss + 1;
    for (const auto& seg : o) sent_to = std::max<uint32_t>(sent_to, seg.seq + uint32_t(seg.payload.size()));
    const size_t writes_before = queued_at_wake.size();
    push(1001 + 2800, sent_to, {});
    settle();
    ASSERT_GT(queued_at_wake.size(), writes_before);
    EXPECT_GE(queued_at_wake[writes_before], 1u);
    o = take();
    ASSERT_FALSE(o.empty());
    EXPECT_EQ(o.front().seq, sent_to);
    EXPECT_FALSE(o.front().payload.empty());
  }
}

class Lending : public Listener {
 protected:
  // The client sends `count` bytes of the pattern from `from` (sequence 1001 + from).
  void send_bytes(uint32_t iss, size_t from, size_t count, uint16_t port = 40000) {
    const auto data = pattern(from, count);
    for (size_t done = 0; done < count; done += 1400) {
      const size_t n = std::min<size_t>(1400, count - done);
      send(uint32_t(1001 + from + done), iss + 1, kAck | kPsh, std::span(data).subspan(done, n), port);
    }
  }
};

// The receive ring (16 KiB here) lent in place: the bytes a lend shows, in
// how many pieces, after part of an earlier lend was consumed.
TEST_F(Lending, LentBytesAreTheUnreadOnesInRingOrder) {
  struct Case {
    const char* name;
    size_t first;     // bytes sent before the first lend
    size_t consumed;  // of those, consumed after it
    size_t then;      // bytes sent after
    bool wraps;       // the second lend comes in two pieces
  };
  const Case cases[] = {
      {"consumed whole, one piece", 6000, 6000, 4000, false},
      {"consumed whole, wraps", 12000, 12000, 8000, true},
      {"partly consumed, one piece", 12000, 5000, 3000, false},
      {"partly consumed, wraps", 14000, 9000, 7000, true},
      {"nothing consumed", 5000, 0, 3000, false},
  };
  uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    take();  // the previous case's connection, reset as its stream went
    const uint32_t iss = connect(port);
    ASSERT_EQ(streams_.size(), 1u);
    TcpStream s = std::move(streams_[0]);
    streams_.clear();
    send_bytes(iss, 0, c.first, port);
    auto lent = test::run(io_, s.lend());
    ASSERT_TRUE(lent);
    EXPECT_EQ(joined(*lent), pattern(0, c.first));
    EXPECT_TRUE(lent->second.empty());
    s.consume(c.consumed);
    send_bytes(iss, c.first, c.then, port);
    auto again = s.try_lend();
    ASSERT_TRUE(again);
    EXPECT_EQ(joined(*again), pattern(c.consumed, c.first - c.consumed + c.then));
    EXPECT_EQ(!again->second.empty(), c.wraps);
    // Lending took nothing: a read gets the same bytes.
    std::vector<uint8_t> read(again->size());
    EXPECT_EQ(s.try_read(read), read.size());
    EXPECT_EQ(read, pattern(c.consumed, read.size()));
    EXPECT_FALSE(s.try_lend());  // all read: a lend would wait
    ++port;
  }
}

// Consuming lent bytes opens the window as a read does; lending alone does not.
TEST_F(Lending, ConsumeOpensTheWindowLendDoesNot) {
  const uint32_t iss = connect();
  TcpStream s = std::move(streams_[0]);
  streams_.clear();
  send_bytes(iss, 0, 16384);      // into the ring
  send_bytes(iss, 16384, 16384);  // held by the connection: the ring is full
  auto o = take();
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(o.back().ack, 1001u + 32768u);
  EXPECT_EQ(o.back().window, 0);
  auto lent = test::run(io_, s.lend());
  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->size(), 16384u);
  settle();
  EXPECT_TRUE(take().empty());  // nothing read yet: no window update
  s.consume(lent->size());
  settle();
  o = take();
  ASSERT_FALSE(o.empty());
  EXPECT_GT(o.back().window, 0);
  lent = test::run(io_, s.lend());
  ASSERT_TRUE(lent);
  EXPECT_EQ(joined(*lent), pattern(16384, 16384));
}

// A lend that waits for data and is cancelled takes nothing; at end of stream
// a lend lends nothing.
TEST_F(Lending, CancelledLendLosesNothingAndEndOfStreamLendsNothing) {
  const uint32_t iss = connect();
  TcpStream s = std::move(streams_[0]);
  streams_.clear();
  asio::cancellation_signal cancel;
  bool finished = false;
  asio::co_spawn(io_, s.lend(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, TcpStream::Lent) {
                   finished = true;
                 }));
  settle();
  EXPECT_FALSE(finished);
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(finished);
  send_bytes(iss, 0, 3000);
  send(1001 + 3000, iss + 1, kAck | kFin);
  auto lent = test::run(io_, s.lend());
  ASSERT_TRUE(lent);
  EXPECT_EQ(joined(*lent), pattern(0, 3000));
  s.consume(lent->size());
  lent = test::run(io_, s.lend());
  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->size(), 0u);
}

TEST(ListenerRunner, EndsWithSuccessWhenTheStackIsDropped) {
  asio::io_context io;
  StackBuilder b;
  b.enable_tcp = true;
  auto parts = std::move(b).build();
  std::optional<Stack> stack(std::move(parts->stack));
  std::optional<Expected<void, StackError>> result;
  asio::co_spawn(io, std::move(*parts->runner), [&](std::exception_ptr, Expected<void, StackError> r) { result = r; });
  io.run_for(20ms);
  EXPECT_FALSE(result);
  stack.reset();
  io.restart();
  io.run_for(20ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

}  // namespace
}  // namespace qc::pktstack

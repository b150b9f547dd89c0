// The TCP relay's upstream, which sends from the stack's receive ring in place:
// crafted client segments into the packet stack on one side, a kernel TCP
// connection over loopback as the outbound on the other.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "contract/socket_stream.h"
#include "netstack/wire.h"
#include "pktstack/stack.h"
#include "pktstack/tests/run_loop.h"
#include "tun/relay.h"

namespace qc::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace netstack::tcp_flag;

constexpr std::uint32_t kClientIsn = 1000;
constexpr std::size_t kRing = 16384;  // the stack's receive ring (and the connection's buffer)

std::vector<std::uint8_t> pattern(std::size_t from, std::size_t count) {
  std::vector<std::uint8_t> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = std::uint8_t((from + i) * 7 + (from + i) / 251);
  return v;
}

// One packet stack, one client connection into it and one loopback outbound.
class Rig {
 public:
  explicit Rig(std::uint32_t ring = kRing) {
    pktstack::StackBuilder b;
    b.enable_tcp = true;
    b.mtu = 1500;
    b.tcp_rx_buffer_size = ring;
    b.tcp_tx_buffer_size = ring;
    auto parts = std::move(b).build();
    EXPECT_TRUE(parts);
    stack_.emplace(std::move(parts->stack));
    listener_.emplace(std::move(*parts->tcp));
    asio::co_spawn(io_, std::move(*parts->runner), asio::detached);
    asio::co_spawn(io_, drain_output(), asio::detached);

    // The outbound: a loopback connection with small kernel buffers, so that a
    // peer that does not read stops the relay's sends part-way.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    tcp::socket outbound(io_);
    outbound.open(tcp::v4());
    outbound.set_option(asio::socket_base::send_buffer_size(4096));
    outbound.connect(acceptor.local_endpoint());
    peer_.emplace(acceptor.accept());
    peer_->non_blocking(true);
    outbound_.emplace(std::move(outbound));
  }
  ~Rig() {
    // Sockets before their loop; the loop's coroutines before the stack they use.
    peer_.reset();
    outbound_.reset();
  }

  asio::awaitable<void> drain_output() {
    while (auto p = co_await stack_->next()) {
      auto ip = netstack::parse_ip(*p);
      if (!ip || ip->protocol != netstack::kProtoTcp) continue;
      if (auto t = netstack::parse_tcp(*ip); t && t->has(kSyn)) iss_ = t->seq;
    }
  }
  // Runs the stack for `d`, then whatever is ready: a thread that lost its
  // core for longer than `d` would otherwise return having run nothing.
  void settle(std::chrono::milliseconds d = 20ms) {
    io_.restart();
    io_.run_for(d);
    io_.restart();
    io_.poll();
  }
  // `acked`: bytes of the stack's own that the segment acknowledges.
  void segment(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> data = {},
               std::uint32_t acked = 0) {
    netstack::TcpHeaderOut h{seq, iss_ + 1 + acked, flags, 65535, std::uint16_t(flags & kSyn ? 1460 : 0), -1};
    const netstack::SocketAddr c{netstack::IpAddr::v4(10, 0, 0, 1), 40000}, d{netstack::IpAddr::v4(1, 2, 3, 4), 80};
    pktstack::Packet p(netstack::tcp_packet_len(netstack::IpFamily::V4, h, data.size()));
    netstack::build_tcp_packet(p, c, d, h, data);
    EXPECT_TRUE(stack_->send(std::move(p)));
    auto handed = pktstack::test::run(io_, stack_->ready());  // the held packet goes to the runner
    EXPECT_TRUE(handed && *handed);
    settle(5ms);
  }
  // Handshake: the stream the relay reads.
  pktstack::TcpStream connect() {
    segment(kClientIsn, kSyn);
    segment(kClientIsn + 1, kAck);
    auto stream = pktstack::test::run(io_, listener_->next());
    EXPECT_TRUE(stream && *stream);
    return std::move(**stream);
  }
  // The client's bytes [from, from + count) of the pattern.
  void send_bytes(std::size_t from, std::size_t count) {
    const auto data = pattern(from, count);
    for (std::size_t done = 0; done < count; done += 1400) {
      const std::size_t n = std::min<std::size_t>(1400, count - done);
      segment(std::uint32_t(kClientIsn + 1 + from + done), kAck | kPsh, std::span(data).subspan(done, n));
    }
    settle();
  }
  // What the outbound's peer has been given so far.
  void read_peer() {
    std::uint8_t buffer[65536];
    for (;;) {
      boost::system::error_code error;
      const std::size_t n = peer_->read_some(asio::buffer(buffer), error);
      if (error || n == 0) return;
      at_peer_.insert(at_peer_.end(), buffer, buffer + n);
    }
  }

  std::optional<pktstack::Stack> stack_;
  std::optional<pktstack::TcpListener> listener_;
  std::uint32_t iss_ = 0;
  std::optional<tcp::socket> peer_;
  std::optional<contract::SocketStream> outbound_;
  std::vector<std::uint8_t> at_peer_;
  asio::io_context io_;  // last: its pending coroutines go before the objects they use
};

// Whatever the ring's state when the relay is cancelled, every byte the client
// sent is either at the outbound's peer or still unread in the stack stream,
// once and in order: bytes lent and sent are read, lent and unsent are not.
TEST(RelayUpstream, CancelledRelayLeavesExactlyTheUnsentBytesUnread) {
  struct Case {
    const char* name;
    std::vector<std::size_t> bursts;  // client bytes sent in turn, the peer reading between bursts when it reads
    bool peer_reads;
    std::uint32_t ring = kRing;
  };
  // A ring larger than the relay's chunk holds the next chunk while one is
  // written, and the small buffers here cut the writes into partial sends.
  const Case cases[] = {
      {"one piece, all sent", {12000}, true},
      {"ring wraps, all sent", {12000, 12000}, true},
      {"peer full: partial send in flight", {30000}, false},
      {"ring wraps, then peer full", {12000, 12000, 8000}, false},
      {"more than a chunk waiting, all sent", {90000}, true, 65536},
      {"more than a chunk waiting, peer full", {90000}, false, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.ring);
    pktstack::TcpStream stream = rig.connect();
    asio::cancellation_signal cancel;
    bool ended = false;
    asio::co_spawn(rig.io_, relay(stream, *rig.outbound_, 30s),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Expected<void, TunRuntimeError>) {
                     ended = true;
                   }));
    std::size_t total = 0;
    for (std::size_t burst : c.bursts) {
      rig.send_bytes(total, burst);
      total += burst;
      rig.settle(50ms);
      // A reading peer takes everything sent so far before the next burst.
      for (int round = 0; c.peer_reads && round < 500; ++round) {
        rig.read_peer();
        if (rig.at_peer_.size() == total) break;
        rig.settle(10ms);
      }
    }
    rig.settle(50ms);
    cancel.emit(asio::cancellation_type::terminal);
    rig.settle(50ms);
    ASSERT_TRUE(ended);
    // Everything the kernel took reaches the peer; the rest is in the stack.
    if (!c.peer_reads) rig.settle(100ms);
    rig.read_peer();
    std::vector<std::uint8_t> unread;
    for (int idle = 0; idle < 5;) {
      std::uint8_t buffer[4096];
      auto n = stream.try_read(buffer);
      if (!n || *n == 0) {
        ++idle;
        rig.settle();
        continue;
      }
      unread.insert(unread.end(), buffer, buffer + *n);
    }
    EXPECT_EQ(rig.at_peer_.size() + unread.size(), total);
    std::vector<std::uint8_t> both = rig.at_peer_;
    both.insert(both.end(), unread.begin(), unread.end());
    EXPECT_TRUE(both == pattern(0, total));
    if (c.peer_reads) {
      EXPECT_TRUE(unread.empty());
    } else {
      EXPECT_FALSE(unread.empty());  // the relay was stopped with bytes lent and not sent
      EXPECT_GT(rig.at_peer_.size(), 0u);
    }
  }
}

// Forwards to the loopback outbound and keeps the largest single write it was given.
class LargestWrite : public contract::ByteStream {
 public:
  explicit LargestWrite(contract::ByteStream& inner) : inner_(inner) {}
  asio::awaitable<Expected<std::size_t, TunRuntimeError>> read(std::span<std::uint8_t> buffer) override {
    return inner_.read(buffer);
  }
  asio::awaitable<Expected<void, TunRuntimeError>> write_all(std::span<const std::uint8_t> bytes) override {
    largest = std::max(largest, bytes.size());
    return inner_.write_all(bytes);
  }
  using contract::ByteStream::write_all;
  asio::awaitable<Expected<void, TunRuntimeError>> shutdown_write() override { return inner_.shutdown_write(); }
  std::size_t largest = 0;

 private:
  contract::ByteStream& inner_;
};

// A ring larger than the relay's chunk, full before the relay starts: the
// outbound is still given at most one chunk per write (a proxy stream frames
// each write, and its frames are bounded).
TEST(RelayUpstream, WritesAtMostOneChunkFromAFullerRing) {
  Rig rig(65536);
  pktstack::TcpStream stream = rig.connect();
  constexpr std::size_t kSent = 60000;
  rig.send_bytes(0, kSent);
  LargestWrite outbound(*rig.outbound_);
  asio::cancellation_signal cancel;
  asio::co_spawn(rig.io_, relay(stream, outbound, 30s),
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr, Expected<void, TunRuntimeError>) {}));
  for (int round = 0; round < 100 && rig.at_peer_.size() < kSent; ++round) {
    rig.settle(10ms);
    rig.read_peer();
  }
  cancel.emit(asio::cancellation_type::terminal);
  rig.settle(50ms);
  EXPECT_TRUE(rig.at_peer_ == pattern(0, kSent));
  EXPECT_GT(outbound.largest, 0u);
  EXPECT_LE(outbound.largest, kRelayBufferBytes);
}

// The relay's activity as the admission reads it at the session bound: quiet
// only while the relay runs with nothing in flight anywhere (a write under
// way, bytes in the stack's rings, bytes the client has not acknowledged),
// since the last byte moved; an eviction ends the relay as idle at once.
TEST(RelayActivity, QuietOnlyWithNothingInFlightAndEvictionEndsTheRelayAsIdle) {
  Rig rig;
  pktstack::TcpStream stream = rig.connect();
  auto activity = std::make_shared<RelayActivity>();
  EXPECT_FALSE(activity->quiet_since()) << "no relay yet";
  std::optional<Expected<void, TunRuntimeError>> ended;
  asio::co_spawn(rig.io_, relay(stream, *rig.outbound_, 30s, activity),
                 [&](std::exception_ptr, Expected<void, TunRuntimeError> result) { ended = std::move(result); });
  rig.settle();
  ASSERT_TRUE(activity->quiet_since());

  // Upstream: more than the peer's small buffers take while it does not read.
  const auto before_upstream = RelayActivity::Clock::now();
  rig.send_bytes(0, 30000);
  rig.settle(50ms);
  EXPECT_FALSE(activity->quiet_since()) << "a write to the outbound under way";
  for (int round = 0; round < 500 && rig.at_peer_.size() < 30000; ++round) {
    rig.read_peer();
    rig.settle(10ms);
  }
  ASSERT_EQ(rig.at_peer_.size(), 30000u);
  rig.settle();
  const auto quiet = activity->quiet_since();
  ASSERT_TRUE(quiet) << "everything delivered";
  EXPECT_GT(*quiet, before_upstream) << "quiet since the last write, not since the start";

  // Downstream: the peer answers; the client never acknowledges it, so the
  // stack holds the bytes after the relay has written them.
  const auto answer = pattern(0, 2000);
  asio::write(*rig.peer_, asio::buffer(answer));
  rig.settle(50ms);
  EXPECT_FALSE(activity->down_busy) << "the answer went into the stack";
  EXPECT_FALSE(activity->quiet_since()) << "unacknowledged bytes are in flight";

  EXPECT_FALSE(ended);
  activity->evict();
  rig.settle();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind(), TunRuntimeError::Kind::Idle);
  EXPECT_FALSE(activity->quiet_since()) << "the relay has ended";
}

// Quiet both ways: what the client sends of its own at the stack counts as
// well as the bytes the relay moves. A keep-alive probe (nothing or one byte
// just before what the stack expects) keeps an interactive session live, and
// the client's late acknowledgement of an answer is the answer still moving;
// the acknowledgement that answers the stack's own probe counts for nothing.
TEST(RelayActivity, QuietSinceTheLastActivityEitherWay) {
  Rig rig;
  pktstack::TcpStream stream = rig.connect();
  auto activity = std::make_shared<RelayActivity>();
  asio::cancellation_signal cancel;
  asio::co_spawn(rig.io_, relay(stream, *rig.outbound_, 30s, activity),
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr, Expected<void, TunRuntimeError>) {}));
  rig.send_bytes(0, 100);
  for (int round = 0; round < 500 && rig.at_peer_.size() < 100; ++round) {
    rig.read_peer();
    rig.settle(10ms);
  }
  ASSERT_EQ(rig.at_peer_.size(), 100u);
  rig.settle();
  const std::uint32_t next = kClientIsn + 1 + 100;  // the client's next sequence number
  const std::uint8_t one[1] = {0};
  std::uint32_t answered = 0;  // bytes of the outbound's answer the client has acknowledged
  struct Case {
    const char* name;
    std::function<void()> send;
    bool counts;
  };
  const Case cases[] = {
      {"a zero-byte keep-alive probe", [&] { rig.segment(next - 1, kAck, {}, answered); }, true},
      {"a one-byte keep-alive probe", [&] { rig.segment(next - 1, kAck, one, answered); }, true},
      {"a plain duplicate acknowledgement", [&] { rig.segment(next, kAck, {}, answered); }, false},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const auto quiet_before = activity->quiet_since();
    const auto sent_at = RelayActivity::Clock::now();
    c.send();
    rig.settle();
    const auto quiet = activity->quiet_since();
    ASSERT_TRUE(quiet);
    if (c.counts) {
      EXPECT_GE(*quiet, sent_at);
    } else {
      ASSERT_TRUE(quiet_before);
      EXPECT_EQ(*quiet, *quiet_before);
    }
  };
  for (const auto& c : cases) check(c);

  // The outbound answers; the relay writes the answer into the stack, and the
  // client acknowledges it only later.
  const auto before_answer = RelayActivity::Clock::now();
  const auto answer = pattern(0, 2000);
  asio::write(*rig.peer_, asio::buffer(answer));
  for (int round = 0; round < 500 && (activity->down_busy || activity->last <= before_answer); ++round) {
    rig.settle(10ms);
  }
  ASSERT_FALSE(activity->quiet_since()) << "unacknowledged bytes are in flight";
  answered = 2000;
  check({"the answer acknowledged late", [&] { rig.segment(next, kAck, {}, answered); }, true});
  cancel.emit(asio::cancellation_type::terminal);
  rig.settle(50ms);
}

}  // namespace
}  // namespace qc::tun

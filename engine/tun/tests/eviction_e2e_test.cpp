// The TCP session bound with kernel clients: when the table is full, a new
// connection takes the slot of the longest-quiet session at once (its SYN is
// answered the first time, with no retransmission), the session it replaces
// ends as an idle expiry ends it, a session moving or holding data never gives
// way, and no more sessions than the bound ever reach the server.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "dataplane_harness.h"
#include "support/echo_server.h"

namespace qc::tun::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEchoPort = 7300;
constexpr int kStreamPort = 7301;

// No progress for this long is a failure; the waits themselves end as soon as
// their condition holds.
constexpr auto kStall = 30s;

sockaddr_in server_address(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
  return to;
}

// A client socket in the client namespace (made by a thread that entered it).
int start_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in to = server_address(port);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return fd;
}

bool wait_for(int fd, short events, std::chrono::milliseconds limit = kStall) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, int(limit.count())) == 1 && (p.revents & events);
}

// The handshake completed.
bool connected(int fd) {
  if (!wait_for(fd, POLLOUT)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// One byte echoed: the engine has opened the outbound and relays.
bool echoes(int fd) {
  char byte = 'e';
  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || !wait_for(fd, POLLIN)) return false;
  return ::recv(fd, &byte, 1, 0) == 1 && byte == 'e';
}

bool connected_and_relaying(int fd) { return connected(fd) && echoes(fd); }

// Segments the kernel had to send again (a dropped SYN among them).
std::uint32_t retransmissions(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  return info.tcpi_total_retrans;
}

// Reset by the other end (what a client sees of an idle expiry).
bool was_reset(int fd) {
  char byte;
  if (!wait_for(fd, POLLIN)) return false;
  return ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
}

void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A thread joined when it goes out of scope, also when an assertion ends the test early.
class Joined {
 public:
  explicit Joined(std::thread thread) : thread_(std::move(thread)) {}
  ~Joined() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class SessionBound : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_NETNS(); }
};

// A thousand connections, opened 64 at a time and left idle, each wave taking
// the slots of the one before; then new connections, one after the other,
// each admitted on its first SYN. The bound holds all the way: never more than
// 64 slots taken, never more than 64 connections at the server.
TEST_F(SessionBound, AThousandIdleConnectionsThenEachNewOneOpensAtOnce) {
  constexpr std::size_t kBound = 64, kOpened = 1000, kAfter = 32;
  constexpr auto kQuiet = 300ms;  // the quiet time before eviction, shortened for the test
  raise_descriptor_limit(4096);
  auto options = DataPlaneHarness::Options{};
  options.faults = std::make_shared<DataPlaneFaults>();
  options.faults->quiet_before_eviction = kQuiet;
  DataPlaneHarness h(options);
  ASSERT_EQ(h.admitted(), 0u);
  qc::testing::EchoServer server(h.server(), kServerAddress, kEchoPort);

  std::vector<int> sockets;
  std::size_t most_admitted = 0;
  h.client().enter_and_call([&] {
    // Opened a wave at a time, each wave once the one before is quiet long enough.
    while (sockets.size() < kOpened) {
      const std::size_t wave = std::min(kBound, kOpened - sockets.size());
      const std::size_t first = sockets.size();
      for (std::size_t i = 0; i < wave; ++i) sockets.push_back(start_connect(kEchoPort));
      for (std::size_t i = first; i < sockets.size(); ++i) {
        ASSERT_TRUE(connected_and_relaying(sockets[i])) << "connection " << i;
      }
      most_admitted = std::max(most_admitted, h.admitted());
      // Quiet long enough with a wide margin: on a loaded machine the engine
      // may see the wave's last segments late, and a session still moving data
      // rightly gives way to nobody.
      std::this_thread::sleep_for(kQuiet + 2s);
    }
  });
  ASSERT_EQ(sockets.size(), kOpened);
  EXPECT_EQ(h.counters().tcp_admission_drops, 0u) << "every SYN found a quiet session to replace";

  // Left idle; then new connections, each on its first SYN.
  std::this_thread::sleep_for(2s);
  const auto drops_before = h.counters().tcp_admission_drops;
  Clock::duration slowest{};
  std::uint32_t syn_retransmissions = 0;
  h.client().enter_and_call([&] {
    for (std::size_t i = 0; i < kAfter; ++i) {
      const auto begun = Clock::now();
      const int fd = start_connect(kEchoPort);
      sockets.push_back(fd);
      ASSERT_TRUE(connected(fd)) << "new connection " << i;
      // A dropped SYN would have been sent again (after 1 s, 3 s, ...), but so
      // is one answered late by a starved engine: the drop counter tells them
      // apart, the retransmissions are only shown. Read before any data, so
      // only the SYN counts.
      syn_retransmissions += retransmissions(fd);
      ASSERT_TRUE(echoes(fd)) << "new connection " << i;
      slowest = std::max(slowest, Clock::now() - begun);
    }
  });
  EXPECT_EQ(h.counters().tcp_admission_drops, drops_before);
  std::cout << "slowest new connection (connect and one echo): "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us, SYNs sent again: "
            << syn_retransmissions << "\n";

  // Every replaced session ended as an idle expiry, and its client saw the reset.
  const std::uint64_t replaced = kOpened + kAfter - kBound;
  EXPECT_TRUE(eventually([&] { return h.counters().tcp_idle_expirations == replaced; }, kStall))
      << h.counters().tcp_idle_expirations;
  EXPECT_EQ(h.counters().tcp_session_failures, 0u);
  h.client().enter_and_call([&] {
    // The first wave and the last of the waves wholly replaced.
    EXPECT_TRUE(was_reset(sockets.front()));
    EXPECT_TRUE(was_reset(sockets[(kOpened / kBound) * kBound - 1]));
  });
  // The bound held for the slots and for what reached the server.
  EXPECT_LE(most_admitted, kBound);
  EXPECT_EQ(h.admitted(), kBound);
  EXPECT_LE(server.most_open_connections(), kBound);
  EXPECT_EQ(server.accepted(), kOpened + kAfter);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == kBound; }, kStall));
  for (int fd : sockets) ::close(fd);
  EXPECT_EQ(h.stop(), "ok");
}

// With the product's quiet time: a full table of sessions that move data, one
// stuck with data in flight (its client stopped reading) and one quiet
// session. A new connection takes the quiet session's slot; the next one finds
// none that may give way and its SYN is dropped, and nobody else was evicted.
TEST_F(SessionBound, SessionsMovingOrHoldingDataNeverGiveWay) {
  constexpr std::size_t kBound = 16;
  auto options = DataPlaneHarness::Options{};
  options.config.max_tcp_sessions = kBound;
  DataPlaneHarness h(options);
  qc::testing::EchoServer echo(h.server(), kServerAddress, kEchoPort);
  // A server that sends without end to whoever connects (listening before
  // anyone connects: the engine's dial must find it).
  int listener = -1;
  h.server().enter_and_call([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = server_address(kStreamPort);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::listen(listener, 4);
  });
  std::atomic<bool> stop{false};
  Joined source(std::thread([&] {
    int fd = -1;
    while (!stop && fd < 0) {
      if (wait_for(listener, POLLIN, 100ms)) fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    std::vector<char> chunk(65536, 's');
    while (!stop && fd >= 0) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
      wait_for(fd, POLLOUT, 100ms);
    }
    if (fd >= 0) ::close(fd);
    ::close(listener);
  }));
  struct StopSource {
    std::atomic<bool>& stop;
    ~StopSource() { stop = true; }
  };

  std::vector<int> movers;
  int stuck = -1, quiet = -1;
  std::atomic<bool> moving{true};
  std::atomic<int> mover_failures{0};
  StopSource stop_source{stop};  // before the source's thread is joined
  h.client().enter_and_call([&] {
    // The stuck download: connected, never read by its client.
    int receive_buffer = 4096;
    stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const sockaddr_in to = server_address(kStreamPort);
    ASSERT_EQ(::connect(stuck, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    for (std::size_t i = 0; i < kBound - 2; ++i) {
      movers.push_back(start_connect(kEchoPort));
      ASSERT_TRUE(connected_and_relaying(movers.back()));
    }
    quiet = start_connect(kEchoPort);
    ASSERT_TRUE(connected_and_relaying(quiet));
  });
  ASSERT_EQ(h.admitted(), kBound);
  // The movers exchange a byte every 100 ms, well inside the quiet time.
  struct StopMoving {
    std::atomic<bool>& moving;
    ~StopMoving() { moving = false; }
  };
  Joined pinger(h.client().spawn([&] {
    while (moving) {
      for (int fd : movers) {
        char byte = 'm';
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || !wait_for(fd, POLLIN) || ::recv(fd, &byte, 1, 0) != 1) {
          ++mover_failures;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }));
  StopMoving stop_moving{moving};  // before the pinger is joined
  // Quiet long enough (the stuck download has been still for as long).
  std::this_thread::sleep_for(kQuietBeforeEviction + 1s);

  const auto before = h.counters();
  h.client().enter_and_call([&] {
    const int fd = start_connect(kEchoPort);
    ASSERT_TRUE(connected(fd));
    // Admitted, not dropped and sent again (a retransmission alone may be a
    // starved engine answering late).
    EXPECT_EQ(h.counters().tcp_admission_drops, before.tcp_admission_drops) << "the SYN was dropped";
    EXPECT_TRUE(echoes(fd));
    EXPECT_TRUE(was_reset(quiet)) << "the quiet session gave way";
    // Nothing else may give way now: the next SYN is dropped and counted.
    const int refused = start_connect(kEchoPort);
    EXPECT_TRUE(eventually([&] { return h.counters().tcp_admission_drops > before.tcp_admission_drops; }, kStall));
    ::close(refused);
    ::close(fd);
  });
  EXPECT_TRUE(eventually([&] { return h.counters().tcp_idle_expirations == before.tcp_idle_expirations + 1; }, kStall));
  moving = false;
  pinger.join();
  EXPECT_EQ(mover_failures.load(), 0) << "a moving session was ended";
  // The stuck download is still there and goes on once its client reads.
  h.client().enter_and_call([&] {
    char buffer[65536];
    std::size_t got = 0;
    while (got < 4 * sizeof buffer && wait_for(stuck, POLLIN)) {
      const ssize_t n = ::recv(stuck, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "the stuck download was ended";
      got += std::size_t(n);
    }
    EXPECT_GE(got, 4 * sizeof buffer);
  });
  const auto after = h.counters();
  EXPECT_EQ(after.tcp_idle_expirations, before.tcp_idle_expirations + 1);
  EXPECT_EQ(after.tcp_session_failures, 0u);
  stop = true;
  for (int fd : movers) ::close(fd);
  ::close(stuck);
  ::close(quiet);
  source.join();
  EXPECT_EQ(h.stop(), "ok");
}

}  // namespace
}  // namespace qc::tun::testing

// The TCP session bound with kernel clients: when the table is full, a new
// connection takes the slot of the longest-quiet session at once (its SYN is
// answered the first time, with no retransmission), as long as that session
// has been quiet both ways for the quiet time; the session it replaces ends
// as an idle expiry ends it. Sessions a user is in (paused, kept alive,
// waiting on a slow server, moving or holding data) never give way, however
// many SYNs a neighbour sends, and no more sessions than the bound ever reach
// the server.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <iostream>
#include <list>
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
constexpr int kSlowPort = 7302;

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

// Turns the kernel's keep-alive on: a probe after `every` of silence, then
// every `every` while unanswered.
void keep_alive(int fd, int every_seconds) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &every_seconds, sizeof every_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &every_seconds, sizeof every_seconds);
}

// A server slow to answer: each byte comes back `delay` after it came (one
// client at a time, in the server namespace).
class SlowServer {
 public:
  SlowServer(const qc::testing::NetNamespace& ns, int port, std::chrono::milliseconds delay) {
    ns.enter_and_call([&] {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const sockaddr_in at = server_address(port);
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
      ::listen(listener_, 4);
    });
    thread_ = std::thread([this, delay] {
      int fd = -1;
      while (!stop_ && fd < 0) {
        if (wait_for(listener_, POLLIN, 100ms)) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      char byte;
      while (!stop_ && fd >= 0) {
        if (!wait_for(fd, POLLIN, 100ms)) continue;
        if (::recv(fd, &byte, 1, 0) != 1) break;
        // The answer takes its time (the server's, not a wait for anything).
        for (auto until = Clock::now() + delay; !stop_ && Clock::now() < until;) std::this_thread::sleep_for(50ms);
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  ~SlowServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SessionBound : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_NETNS(); }
};

// A thousand connections, left idle past the quiet time (the product's), as a
// desktop's idle keep-alive sockets are; then new connections, one after the
// other, each admitted on its first SYN in place of the longest-quiet one.
// The stack's own keep-alive probes (every 28 s of silence) and their answers
// keep nobody from giving way. The bound holds all the way: never more slots
// taken, never more connections at the server.
TEST_F(SessionBound, AThousandIdleConnectionsPastTheQuietTimeThenEachNewOneOpensAtOnce) {
  constexpr std::size_t kOpened = 1000, kBound = kOpened, kWave = 64, kAfter = 64;
  // Three descriptors per connection in this process: client, outbound, server.
  raise_descriptor_limit(8192);
  auto options = DataPlaneHarness::Options{};
  options.config.max_tcp_sessions = kBound;
  // Small buffers: a thousand sessions within the data plane's memory budget.
  options.config.tcp_receive_buffer_bytes = 4096;
  options.config.tcp_send_buffer_bytes = 4096;
  options.config.tcp_idle_timeout = 300s;  // the product's default: no idle expiry meanwhile
  DataPlaneHarness h(options);
  ASSERT_EQ(h.admitted(), 0u);
  qc::testing::EchoServer server(h.server(), kServerAddress, kEchoPort);

  std::vector<int> sockets;
  h.client().enter_and_call([&] {
    // A wave at a time, so no SYN waits in a full queue.
    while (sockets.size() < kOpened) {
      const std::size_t first = sockets.size();
      const std::size_t wave = std::min(kWave, kOpened - first);
      for (std::size_t i = 0; i < wave; ++i) sockets.push_back(start_connect(kEchoPort));
      for (std::size_t i = first; i < sockets.size(); ++i) {
        ASSERT_TRUE(connected_and_relaying(sockets[i])) << "connection " << i;
      }
    }
  });
  ASSERT_EQ(sockets.size(), kOpened);
  ASSERT_EQ(h.admitted(), kBound);
  EXPECT_EQ(h.counters().tcp_admission_drops, 0u);

  // Left idle past the quiet time. The margin covers the last acknowledgements
  // reaching a starved engine late.
  std::this_thread::sleep_for(kQuietBeforeEviction + 3s);
  const auto drops_before = h.counters().tcp_admission_drops;
  Clock::duration slowest{};
  std::uint32_t syn_retransmissions = 0;
  h.client().enter_and_call([&] {
    for (std::size_t i = 0; i < kAfter; ++i) {
      const auto begun = Clock::now();
      const int fd = start_connect(kEchoPort);
      sockets.push_back(fd);
      ASSERT_TRUE(connected(fd)) << "new connection " << i;
      // A dropped SYN is sent again 1 s later, but so is one answered late
      // by a starved engine: the drop counter tells them apart, the time and
      // the retransmissions are only shown. Read before any data, so only the
      // SYN counts.
      slowest = std::max(slowest, Clock::now() - begun);
      syn_retransmissions += retransmissions(fd);
      ASSERT_TRUE(echoes(fd)) << "new connection " << i;
    }
  });
  EXPECT_EQ(h.counters().tcp_admission_drops, drops_before) << "a SYN found no session quiet long enough";
  std::cout << "slowest new connection (SYN to established): "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() << " us, SYNs sent again: "
            << syn_retransmissions << "\n";

  // The replaced sessions ended as idle expiries, the first opened first;
  // the last opened is still there.
  EXPECT_TRUE(eventually([&] { return h.counters().tcp_idle_expirations == kAfter; }, kStall))
      << h.counters().tcp_idle_expirations;
  EXPECT_EQ(h.counters().tcp_session_failures, 0u);
  h.client().enter_and_call([&] {
    EXPECT_TRUE(was_reset(sockets.front()));
    EXPECT_TRUE(echoes(sockets[kOpened - 1]));
  });
  // The bound held for the slots and for what reached the server.
  EXPECT_EQ(h.admitted(), kBound);
  EXPECT_LE(server.most_open_connections(), kBound);
  EXPECT_EQ(server.accepted(), kOpened + kAfter);
  EXPECT_TRUE(eventually([&] { return server.open_connections() == kBound; }, kStall));
  for (int fd : sockets) ::close(fd);
  EXPECT_EQ(h.stop(), "ok");
}

// The user's sessions against a neighbour's burst at the bound, with the
// product's quiet time. The neighbour keeps its connections busy and sends a
// new SYN every 250 ms (its dropped SYNs come back 1 s, 3 s, 7 s later) while
// the user has a session paused 3.5 s at a time, one paused 1 s at a time,
// two kept alive by the kernel's probes every 10 s, two every 5 s, and
// requests that wait 6 s each on a slow server. None of them gives way. The
// one session that does is an idle one, opened after all of them, once it has
// been quiet for the quiet time: the kept-alive sessions have moved no byte
// for longer, and had their probes not counted they would have gone first.
TEST_F(SessionBound, TheUsersLiveSessionsKeepTheirSlotsAgainstANeighboursBurst) {
  constexpr std::size_t kBound = 64;
  auto options = DataPlaneHarness::Options{};
  options.config.max_tcp_sessions = kBound;
  options.config.tcp_idle_timeout = 300s;  // the product's default: no idle expiry within the test
  DataPlaneHarness h(options);
  qc::testing::EchoServer echo(h.server(), kServerAddress, kEchoPort);
  SlowServer slow_server(h.server(), kSlowPort, 6s);

  // What the user does on a session, step after step, until told to stop.
  struct Session {
    const char* name;
    int port;
    std::function<bool(int fd)> step;  // false: the session failed
    std::chrono::milliseconds pause{};
    int fd = -1, steps = 0, failures = 0;
  };
  auto request_slow_answer = [](int fd) {
    char byte = 'r';
    return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && wait_for(fd, POLLIN, 6s + kStall) && ::recv(fd, &byte, 1, 0) == 1;
  };
  std::vector<Session> stepping = {
      {"paused 3.5 s at a time", kEchoPort, echoes, 3500ms},
      {"paused 1 s at a time", kEchoPort, echoes, 1000ms},
      {"waiting 6 s for each answer", kSlowPort, request_slow_answer, 0ms},
  };
  struct KeptAlive {
    int every_seconds;
    int fd = -1;
  };
  std::vector<KeptAlive> kept_alive = {{10}, {10}, {5}, {5}};
  std::vector<int> neighbours;
  int idle = -1;
  h.client().enter_and_call([&] {
    for (auto& session : kept_alive) {
      session.fd = start_connect(kEchoPort);
      ASSERT_TRUE(connected_and_relaying(session.fd));
      keep_alive(session.fd, session.every_seconds);
    }
    for (auto& session : stepping) {
      session.fd = start_connect(session.port);
      ASSERT_TRUE(connected(session.fd)) << session.name;
    }
    while (neighbours.size() + kept_alive.size() + stepping.size() + 1 < kBound) {
      neighbours.push_back(start_connect(kEchoPort));
      ASSERT_TRUE(connected_and_relaying(neighbours.back()));
    }
    idle = start_connect(kEchoPort);
    ASSERT_TRUE(connected_and_relaying(idle));
  });
  ASSERT_EQ(h.admitted(), kBound);

  std::atomic<bool> running{true};
  struct StopRunning {
    std::atomic<bool>& running;
    ~StopRunning() { running = false; }
  };
  std::list<Joined> users;
  for (auto& session : stepping) {
    users.emplace_back(std::thread([&session, &running] {
      while (running) {
        ++session.steps;
        if (!session.step(session.fd)) {
          ++session.failures;
          return;
        }
        // The user's pause (the behaviour under test, not a wait for anything).
        for (auto until = Clock::now() + session.pause; running && Clock::now() < until;) {
          std::this_thread::sleep_for(50ms);
        }
      }
    }));
  }
  // The neighbour: its connections busy, and a new one every 250 ms.
  std::atomic<int> neighbour_failures{0};
  std::vector<int> neighbour_new;
  Joined neighbour(h.client().spawn([&] {
    while (running) {
      for (int fd : neighbours) {
        if (!echoes(fd)) ++neighbour_failures;
      }
      neighbour_new.push_back(start_connect(kEchoPort));
      std::this_thread::sleep_for(250ms);
    }
  }));
  StopRunning stop_running{running};  // before the threads are joined

  // The idle session gives way once quiet for the quiet time: to one of the
  // neighbour's SYNs (new or sent again), within its retransmission interval.
  h.client().enter_and_call([&] {
    ASSERT_TRUE(wait_for(idle, POLLIN, kQuietBeforeEviction + kStall)) << "the idle session never gave way";
    char byte;
    EXPECT_TRUE(::recv(idle, &byte, 1, 0) < 0 && errno == ECONNRESET);
  });
  running = false;
  neighbour.join();
  for (auto& user : users) user.join();

  for (const auto& session : stepping) {
    EXPECT_EQ(session.failures, 0) << session.name << " was ended after " << session.steps << " steps";
    EXPECT_GE(session.steps, 2) << session.name;
  }
  h.client().enter_and_call([&] {
    for (const auto& session : kept_alive) {
      EXPECT_TRUE(echoes(session.fd)) << "a session kept alive every " << session.every_seconds << " s was ended";
    }
  });
  EXPECT_EQ(neighbour_failures.load(), 0) << "a busy session was ended";
  const auto counters = h.counters();
  EXPECT_EQ(counters.tcp_idle_expirations, 1u) << "only the idle session gave way";
  EXPECT_GT(counters.tcp_admission_drops, 0u) << "the neighbour's SYNs met the bound";
  EXPECT_EQ(counters.tcp_session_failures, 0u);
  EXPECT_EQ(h.admitted(), kBound);
  for (const auto& session : kept_alive) ::close(session.fd);
  for (const auto& session : stepping) ::close(session.fd);
  for (int fd : neighbours) ::close(fd);
  for (int fd : neighbour_new) ::close(fd);
  ::close(idle);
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
  options.config.tcp_idle_timeout = 300s;  // the product's default: the quiet session does not expire first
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
  // Quiet long enough (the stuck download has been still for as long), with a
  // margin for a starved engine seeing the last acknowledgements late.
  std::this_thread::sleep_for(kQuietBeforeEviction + 3s);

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

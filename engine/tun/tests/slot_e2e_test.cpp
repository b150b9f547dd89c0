// A TCP connection's admission slot is free again soon after the
// application closes it, whatever the outbound: direct, a pool of REALITY
// clients on the REALITY test server, or a pool of Hysteria 2 clients on the
// Go test server. The servers sit in the engine's namespace beside an echo
// target that ends its side only once it has seen the end of the request.
// Each outbound also carries a bulk echo whole.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dataplane_harness.h"
#include "hysteria2/client.h"
#include "hysteria2/tests/go_peer.h"
#include "outbounds/hysteria2_outbound.h"
#include "outbounds/vless_outbound.h"
#include "tun/pool.h"
#include "vless/tests/e2e_support.h"

namespace qc::tun::testing {
namespace {

using namespace std::chrono_literals;
using qc::testing::run_command;

constexpr int kEcho = 7300;

// Sends a line from the client namespace, ends its sending side, reads the
// answer up to the far side's end (bounded) and closes: true when the echo and
// the end both came.
bool echo_and_close(const qc::testing::NetNamespace& ns, std::size_t& admitted_while_open, DataPlaneHarness& h) {
  int fd = -1;
  ns.enter_and_call([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEcho);
  ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
  bool ended = false;
  std::string got;
  const std::string line = "ping\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    admitted_while_open = h.admitted();
    ::shutdown(fd, SHUT_WR);
    char buffer[64];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = n == 0;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ended && got == line;
}

// Sends `size` patterned bytes from the client namespace while reading the
// echo, ends the sending side and reads to the far side's end (bounded): true
// when every byte came back in order. Larger than any one buffer on the way,
// so the relay carries many full rings.
bool bulk_echo(const qc::testing::NetNamespace& ns, std::size_t size) {
  int fd = -1;
  ns.enter_and_call([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEcho);
  ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return false;
  }
  std::vector<std::uint8_t> sent(size);
  for (std::size_t i = 0; i < size; ++i) sent[i] = std::uint8_t((i * 131) >> 3);
  std::thread sender([&] {
    for (std::size_t off = 0; off < size;) {
      const ssize_t n = ::send(fd, sent.data() + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<std::uint8_t> got;
  got.reserve(size);
  bool ended = false;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    got.insert(got.end(), buffer, buffer + n);
  }
  sender.join();
  ::close(fd);
  return ended && got == sent;
}

class SlotRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_NETNS();
    char pattern[] = "/tmp/qv-slots-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    run_command("[ -f " + dir_ + "/pids ] && xargs -r kill < " + dir_ + "/pids; rm -rf " + dir_);
  }
  void serve_echo(const qc::testing::NetNamespace& server) {
    // On every address: 10.77.0.1 for direct, loopback for the test servers.
    DataPlaneHarness::must(server.run("(exec socat TCP-LISTEN:" + std::to_string(kEcho) +
                                      ",fork,reuseaddr EXEC:cat) </dev/null >/dev/null 2>&1 & echo $! >> " + dir_ +
                                      "/pids"));
    if (!eventually([&] { return server.run("ss -ltn | grep -q ':" + std::to_string(kEcho) + " '") == 0; }, 60s))
      throw std::runtime_error("echo target did not start");
  }
  std::string dir_;
};

std::shared_ptr<TunOutboundPool> pool_of(TunOutbound candidate) {
  auto made = TunOutbound::pool_with_handle({std::move(candidate)});
  if (!made) throw std::runtime_error("pool");
  return made->second;
}

TEST_F(SlotRelease, ClosedConnectionGivesItsSlotBackForEveryOutbound) {
  if (!std::filesystem::exists(hysteria2::testing::server_binary())) GTEST_SKIP() << "Go test server was not built";
  struct Case {
    const char* name;
    // Starts what the outbound needs in the server namespace, then makes it on the engine's loop.
    std::function<void(const qc::testing::NetNamespace&)> start_peer;
    std::function<boost::asio::awaitable<TunOutbound>(const contract::SharedSocketProtector&)> outbound;
  };
  std::unique_ptr<reality_peer::ServerProcess> reality;
  std::unique_ptr<hysteria2::testing::GoPeer> hysteria;
  const Case cases[] = {
      {"direct", nullptr, nullptr},
      {"REALITY pool",
       [&](const qc::testing::NetNamespace& server) {
         server.enter_and_call([&] {
           auto settings = vless::testing::server_settings();
           settings.resolve = {std::string(kServerAddress) + "=127.0.0.1"};  // the test server reaches loopback only
           reality = std::make_unique<reality_peer::ServerProcess>(vless::testing::server_binary(), settings);
         });
         if (!reality->ready()) throw std::runtime_error("REALITY test server did not start");
       },
       [&](const contract::SharedSocketProtector& protector) -> boost::asio::awaitable<TunOutbound> {
         vless::testing::ClientSettings settings;
         settings.protector = protector;
         co_return TunOutbound::pool(pool_of(outbounds::vless(vless::testing::make_client(*reality, settings))));
       }},
      {"Hysteria 2 pool",
       [&](const qc::testing::NetNamespace& server) {
         server.enter_and_call([&] { hysteria = std::make_unique<hysteria2::testing::GoPeer>(
                                    std::vector<std::string>{"-resolve", std::string(kServerAddress) + "=127.0.0.1"}); });
       },
       [&](const contract::SharedSocketProtector& protector) -> boost::asio::awaitable<TunOutbound> {
         core::Hysteria2Config fields;
         fields.server_name = "hy2.test";
         fields.authentication = core::SecretString(std::string("secret"));
         fields.pin_sha256 = hysteria->pin();
         hysteria2::Hysteria2RuntimeOptions options{hysteria->endpoint(), 80'000'001,
                                                    contract::TimeoutPolicy::create(3s, 3s, 30s).value(), protector,
                                                    false};
         auto config = hysteria2::Hysteria2ClientConfig::from_endpoint(std::move(fields), std::move(options));
         if (!config) throw std::runtime_error("Hysteria 2 client configuration");
         auto client = co_await hysteria2::Hysteria2Client::connect(std::move(*config));
         if (!client) throw std::runtime_error("Hysteria 2 client did not connect");
         co_return TunOutbound::pool(pool_of(outbounds::hysteria2(*client)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataPlaneHarness::Options options;
    // Far longer than the bound below: a slot held until the idle time shows.
    options.config.tcp_idle_timeout = 90s;
    options.prepare_server = [&](const qc::testing::NetNamespace& server) {
      serve_echo(server);
      if (c.start_peer) c.start_peer(server);
    };
    options.outbound_on_loop = c.outbound;
    DataPlaneHarness h(options);
    EXPECT_EQ(h.admitted(), 0u);

    std::size_t while_open = 0;
    EXPECT_TRUE(echo_and_close(h.client(), while_open, h));
    EXPECT_EQ(while_open, 1u);
    EXPECT_TRUE(bulk_echo(h.client(), std::size_t(4) << 20)) << "4 MiB did not come back whole";
    // Both sides have ended once the echo target answered the end of the
    // request with its own; the slot goes with them (generous for a loaded machine).
    EXPECT_TRUE(eventually([&] { return h.admitted() == 0; }, 20s)) << h.admitted() << " slots still taken";
    const auto counters = h.counters();
    EXPECT_EQ(counters.tcp_idle_expirations, 0u);
    EXPECT_EQ(counters.tcp_session_failures, 0u) << counters.last_tcp_session_error.value_or("");
    EXPECT_EQ(h.stop(), "ok");
    run_command("[ -f " + dir_ + "/pids ] && xargs -r kill < " + dir_ + "/pids; rm -f " + dir_ + "/pids");
    reality.reset();
    hysteria.reset();
  }
}

}  // namespace
}  // namespace qc::tun::testing

/*
 * Tests DirectConnector against real loopback sockets: create's configuration checks, TCP and UDP
 * opens that pass through a recording protector before connecting, and failures for refused
 * protection, refused connections and connect time-outs, plus the standalone protect_udp helper.
 * Leaks are checked by counting this process's descriptors before and after failing opens. Each
 * coroutine body runs on its own io_context under a 30-second limit.
 */
#include "contract/direct_connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_with_limit.h"

namespace qc::contract {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Records every descriptor it sees and whether it was still unconnected.
class RecordingProtector : public SocketProtector {
 public:
  explicit RecordingProtector(bool allow) : allow_(allow) {}
  // getpeername fails on a socket with no peer yet, so unconnected_when_called records whether
  // protection ran before connect. The call is counted whether or not the protector then refuses.
  Expected<void, RuntimeContractError> protect(PlatformSocket socket) override {
    ++calls;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    unconnected_when_called = ::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&peer), &length) != 0;
    if (!allow_) return unexpected(RuntimeContractError::ProtectionRejected);
    return {};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> unconnected_when_called{false};

 private:
  bool allow_;
};

std::size_t open_descriptors() {
  std::size_t count = 0;
  // Counts this process's open descriptors; only the difference between two counts is compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Runs `body` to completion on a fresh loop, bounded in time.
template <class F>
void run(F body) {
  asio::io_context context;
  // The body's awaitable runs on the fresh context, and a false result from run_with_limit fails
  // the test.
  ASSERT_TRUE(qc::testing::run_with_limit(context, body(), std::chrono::seconds(30)));
}

TEST(DirectConnector, CreateChecksTimeoutAndProtection) {
  auto protector = std::make_shared<RecordingProtector>(true);
  struct Case {
    Duration timeout;
    bool with_protector;
    bool require;
    bool ok;
  };
  // Accepted timeouts lie in (0, 60s]: 1ns passes, while 60001ms and 60s + 1ns fail. Requiring
  // protection with no protector is the only failing case whose timeout fits.
  const Case cases[] = {
      {60s, false, false, true},      {1ns, true, true, true},         {60001ms, false, false, false},
      {60s + 1ns, true, false, false}, {0s, true, false, false},        {-1s, true, false, false},
      {5s, false, true, false},
  };
  for (const auto& c : cases) {
    auto connector = DirectConnector::create(c.timeout, c.with_protector ? protector : nullptr, c.require);
    EXPECT_EQ(connector.has_value(), c.ok) << c.timeout.count();
    if (!connector) {
      EXPECT_EQ(connector.error(), DirectError::InvalidConfiguration);
    }
  }
  // The debug form shows the timeout and a protection flag but nothing of the protector itself.
  EXPECT_EQ(DirectConnector::create(60s, nullptr, false)->debug_string(),
            "DirectConnector { timeout: 60s, protection: false }");
  EXPECT_EQ(DirectConnector::create(1500ms, protector, true)->debug_string(),
            "DirectConnector { timeout: 1.5s, protection: true }");
}

TEST(DirectConnector, OpensTcpOnLoopbackThroughTheProtector) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port, which is read back through local_endpoint.
      asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address(address), 0});
      auto protector = std::make_shared<RecordingProtector>(true);
      auto connector = DirectConnector::create(5s, protector, true);
      auto stream = co_await connector->open_tcp(acceptor.local_endpoint());
      EXPECT_TRUE(stream.has_value());
      if (!stream) co_return;
      auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
      // Matching the accepted socket's remote end with the stream's local end proves the stream
      // reached this acceptor.
      EXPECT_EQ(accepted.remote_endpoint(), stream->local_endpoint());
      EXPECT_EQ(protector->calls.load(), 1);
      EXPECT_TRUE(protector->unconnected_when_called.load()) << "protection must come before connect";
      EXPECT_TRUE(::fcntl(stream->native_handle(), F_GETFL) & O_NONBLOCK);
    });
  }
}

TEST(DirectConnector, RefusedProtectionFailsAndLeavesNoDescriptor) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    // The UDP peer only supplies a destination for open_udp; nothing is sent to it.
    asio::ip::udp::socket peer(executor, {asio::ip::make_address("127.0.0.1"), 0});
    auto protector = std::make_shared<RecordingProtector>(false);
    auto connector = DirectConnector::create(5s, protector, true);
    const std::size_t before = open_descriptors();
    // Twenty rounds of one TCP and one UDP open make a leak of one descriptor per open show up,
    // and give the 40 protector calls checked below.
    for (int i = 0; i < 20; ++i) {
      auto tcp = co_await connector->open_tcp(acceptor.local_endpoint());
      EXPECT_FALSE(tcp.has_value());
      if (!tcp) {
      EXPECT_EQ(message(tcp.error()), "direct socket protection failed");
    }
      auto udp = co_await connector->open_udp(peer.local_endpoint());
      EXPECT_FALSE(udp.has_value());
      if (!udp) {
      EXPECT_EQ(udp.error(), DirectError::ProtectionFailed);
    }
    }
    // Every refused open must have closed the socket it created for protection.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(protector->calls.load(), 40);
  });
}

TEST(DirectConnector, RefusedConnectionFails) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Binding a probe acceptor and closing it when the scope ends leaves a loopback port with no
    // listener, so the connect is refused.
    asio::ip::tcp::endpoint closed_port;
    {
      asio::ip::tcp::acceptor probe(executor, {asio::ip::make_address("127.0.0.1"), 0});
      closed_port = probe.local_endpoint();
    }
    auto connector = DirectConnector::create(5s, nullptr, false);
    const std::size_t before = open_descriptors();
    auto stream = co_await connector->open_tcp(closed_port);
    EXPECT_FALSE(stream.has_value());
    if (!stream) {
      EXPECT_EQ(stream.error(), DirectError::ConnectFailed);
    }
    EXPECT_EQ(open_descriptors(), before);
  });
}

// A listener with a zero backlog whose accept queue is already full drops
// further SYNs, so a connect to it hangs until our time-out.
TEST(DirectConnector, ConnectTimesOutAgainstAFullListenQueue) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  // Non-blocking connects return at once; their handshakes go on in the background and fill the
  // accept queue without being accepted.
  for (int i = 0; i < 4; ++i) {
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(filler);
  }
  // The pause gives the fillers' handshakes time to reach the queue before the measured connect
  // starts.
  std::this_thread::sleep_for(50ms);

  run([&]() -> asio::awaitable<void> {
    auto connector = DirectConnector::create(300ms, nullptr, false);
    asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), ntohs(address.sin_port));
    const auto started = std::chrono::steady_clock::now();
    auto stream = co_await connector->open_tcp(target);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(stream.has_value());
    if (!stream) {
      EXPECT_EQ(message(stream.error()), "direct socket connection timed out");
    }
    // The lower bound, 50ms under the 300ms time-out, shows the connect waited for the time-out;
    // the upper bound keeps it far below the run limit.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 10s);
  });
  // Fillers and listener are closed only after the loop has finished.
  for (int filler : fillers) ::close(filler);
  ::close(listener);
}

TEST(DirectConnector, OpensConnectedUdpOnLoopback) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      asio::ip::udp::socket peer(executor, {asio::ip::make_address(address), 0});
      auto protector = std::make_shared<RecordingProtector>(true);
      auto connector = DirectConnector::create(5s, protector, true);
      auto socket = co_await connector->open_udp(peer.local_endpoint());
      EXPECT_TRUE(socket.has_value());
      if (!socket) co_return;
      EXPECT_EQ(protector->calls.load(), 1);
      // Either an unspecified or a loopback local address is accepted.
      EXPECT_TRUE(socket->local_endpoint().address().is_unspecified() ||
                  socket->local_endpoint().address().is_loopback());
      EXPECT_EQ(socket->remote_endpoint(), peer.local_endpoint());
      EXPECT_TRUE(::fcntl(socket->native_handle(), F_GETFL) & O_NONBLOCK);

      // The round trip shows the socket is connected: async_send names no address, and
      // async_receive gets the reply the peer sends back to the address it saw.
      const char ping[] = "ping";
      co_await socket->async_send(asio::buffer(ping, 4), asio::use_awaitable);
      char buffer[16];
      asio::ip::udp::endpoint from;
      std::size_t n = co_await peer.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      EXPECT_EQ(std::string(buffer, n), "ping");
      co_await peer.async_send_to(asio::buffer("pong", 4), from, asio::use_awaitable);
      n = co_await socket->async_receive(asio::buffer(buffer), asio::use_awaitable);
      EXPECT_EQ(std::string(buffer, n), "pong");
    });
  }
}

TEST(DirectConnector, ProtectUdpAsksTheProtectorOnlyWhenPresent) {
  asio::io_context context;
  // A plain bound UDP socket, not opened through the connector, is enough to exercise the helper.
  asio::ip::udp::socket socket(context, {asio::ip::udp::v4(), 0});
  // With no protector the helper succeeds without asking anyone.
  EXPECT_TRUE(protect_udp(socket, nullptr).has_value());
  auto refusing = std::make_shared<RecordingProtector>(false);
  auto refused = protect_udp(socket, refusing);
  EXPECT_FALSE(refused.has_value());
  if (!refused) {
      EXPECT_EQ(refused.error(), DirectError::ProtectionFailed);
    }
  EXPECT_EQ(refusing->calls.load(), 1);
  EXPECT_TRUE(socket.is_open()) << "protect_udp leaves closing to its caller";
}

}  // namespace
}  // namespace qc::contract

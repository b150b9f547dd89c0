// The packet-stack adapter end to end: kernel clients in a test namespace, a TUN device
// taken over as the tunnel descriptor, the Stack with its TCP runner and UDP socket, and
// small echo services on the accepted streams and datagrams.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../netstack/tests/kernel_peer.h"
#include "netns/netns.h"
#include "pktstack/stack.h"
#include "pktstack/tun_io.h"

namespace qc::pktstack {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::test::kernel_connect;
using netstack::test::pattern_hash;
using netstack::test::read_all;
using netstack::test::send_pattern;

// Each chunk read is written back whole before the next read. A read of zero means the peer has
// half-closed, so the loop ends and shutdown sends our FIN, which ends the client's read_all. A
// failed write leaves without shutting down.
asio::awaitable<void> tcp_echo(TcpStream s) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    const size_t n = co_await s.read(buf);
    if (n == 0) break;
    // write may accept fewer bytes than offered: with n = 32768 and 20000 accepted, the next write
    // offers 12768 bytes from buf + 20000.
    size_t done = 0;
    while (done < n) {
      auto w = co_await s.write({buf.data() + done, n - done});
      if (!w) co_return;
      done += *w;
    }
  }
  (void)co_await s.shutdown();
}

// SetUp turns the namespace's TUN fd into the tunnel descriptor, builds the Stack, then spawns the
// runner, the pumps in both directions, the TCP accept loop and the UDP echo on io_. It runs io_
// on its own thread, while the test thread only uses kernel sockets inside the namespace.
class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // When skipped, no thread is started and TearDown finds nothing to join.
    if (auto why = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
    tun_ = std::make_unique<qc::testing::NetnsTun>();
    // release_fd gives the fd to the descriptor, which becomes its owner.
    auto d = TunDescriptor::from_owned_fd(tun_->release_fd(), io_.get_executor());
    ASSERT_TRUE(d);
    desc_.emplace(std::move(*d));
    StackBuilder b;
    // ICMP is enabled along with TCP, because the builder refuses ICMP on its own.
    b.enable_tcp = b.enable_udp = b.enable_icmp = true;
    b.mtu = 1500;
    b.tcp_rx_buffer_size = b.tcp_tx_buffer_size = 65536;
    auto parts = std::move(b).build();
    ASSERT_TRUE(parts);
    stack_.emplace(std::move(parts->stack));
    // Without the runner the TCP inbox is never emptied and send would hold packets forever.
    asio::co_spawn(io_, std::move(*parts->runner), asio::detached);
    asio::co_spawn(io_, ingress(), asio::detached);
    asio::co_spawn(io_, egress(), asio::detached);
    asio::co_spawn(io_, accept(std::move(*parts->tcp)), asio::detached);
    auto [rd, wr] = std::move(*parts->udp).split();
    asio::co_spawn(io_, udp_echo(std::move(rd), std::move(wr)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The join happens only if SetUp reached the point of starting the thread.
  void TearDown() override {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
  }

  // Waits until the TUN fd is readable, then reads packets until read_packet reports none or an
  // error. Each packet is copied at its exact length; a rejected one is skipped. Otherwise ready()
  // is awaited first, so a full inbox stops reading from TUN.
  asio::awaitable<void> ingress() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      co_await desc_->stream().async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      for (;;) {
        auto n = read_packet(desc_->native_handle(), buf);
        if (!n || *n == 0) break;
        if (!stack_->send(Packet(buf.begin(), buf.begin() + long(*n)))) continue;
        (void)co_await stack_->ready();
      }
    }
  }
  // Runs until next() yields nothing. A write is retried after waiting for writability only on
  // recoverable pressure; any other error drops that packet.
  asio::awaitable<void> egress() {
    while (auto p = co_await stack_->next()) {
      for (;;) {
        auto w = write_packet_once(desc_->native_handle(), *p);
        if (w || !is_recoverable_write_pressure(w.error())) break;
        co_await desc_->stream().async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
      }
    }
  }
  // Each accepted stream gets its own detached echo coroutine, so connections are served at once.
  asio::awaitable<void> accept(TcpListener listener) {
    while (auto s = co_await listener.next()) asio::co_spawn(io_, tcp_echo(std::move(*s)), asio::detached);
  }
  asio::awaitable<void> udp_echo(UdpReadHalf rd, UdpWriteHalf wr) {
    while (auto d = co_await rd.next()) {
      // Source and destination are swapped, so the reply comes from the address the client sent
      // to.
      UdpDatagram reply{d->payload, d->destination, d->source};
      if (!co_await wr.ready()) co_return;
      (void)wr.send(reply);
    }
  }
  // Runs fn inside the test namespace on the calling thread; the result type must be
  // default-constructible and assignable.
  template <class F>
  auto in_ns(F fn) {
    decltype(fn()) r{};
    tun_->ns().enter_and_call([&] { r = fn(); });
    return r;
  }

  std::unique_ptr<qc::testing::NetnsTun> tun_;
  asio::io_context io_;
  std::optional<TunDescriptor> desc_;
  std::optional<Stack> stack_;
  std::thread thread_;
};

TEST_F(Adapter, TcpEchoIsByteExactForBothFamiliesAndManyConnections) {
  // 4 << 20 = 4194304 bytes each way per family, to port 7. Writing on another thread while
  // reading keeps the echo flowing even once the socket buffers fill.
  for (const char* ip : {"198.18.0.9", "2001:db8::9"}) {
    SCOPED_TRACE(ip);
    const auto r = in_ns([&] {
      const int fd = kernel_connect(ip, 7);
      // An error of -1 makes the EXPECT below report a failed connect.
      if (fd < 0) return netstack::test::ReadResult{0, 0, -1};
      std::thread writer([fd] {
        send_pattern(fd, 4 << 20);
        shutdown(fd, SHUT_WR);
      });
      auto got = read_all(fd);
      writer.join();
      close(fd);
      return got;
    });
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.bytes, uint64_t(4 << 20));
    EXPECT_EQ(r.hash, pattern_hash(4 << 20));
  }
  const int good = in_ns([&] {
    std::vector<int> fds;
    // Ports 1000-1049 give 50 distinct tuples, all opened and sent on before any reply is read.
    for (int i = 0; i < 50; ++i) fds.push_back(kernel_connect("198.18.1.1", uint16_t(1000 + i)));
    for (int fd : fds) send_pattern(fd, 30000), shutdown(fd, SHUT_WR);
    int ok = 0;
    for (int fd : fds) {
      const auto r = read_all(fd);
      ok += r.error == 0 && r.bytes == 30000 && r.hash == pattern_hash(30000);
      close(fd);
    }
    return ok;
  });
  EXPECT_EQ(good, 50);
}

TEST_F(Adapter, UdpDatagramsAndPingAreAnswered) {
  const int answered = in_ns([] {
    int ok = 0;
    for (const char* ip : {"198.18.0.53", "2001:db8::53"}) {
      const bool v6 = std::string(ip).find(':') != std::string::npos;
      const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
      // A 3-second receive timeout makes a lost reply fail recvfrom instead of blocking the test.
      timeval tv{3, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_storage ss{};
      socklen_t len;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(53);
        inet_pton(AF_INET6, ip, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(53);
        inet_pton(AF_INET, ip, &a->sin_addr);
        len = sizeof(sockaddr_in);
      }
      const char msg[] = "question";
      // sizeof msg counts the trailing NUL, so 9 bytes go out and 9 are compared.
      sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&ss), len);
      char buf[64] = {};
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // The answer appears to come from the address the client sent to.
      ok += n == sizeof msg && std::memcmp(buf, msg, sizeof msg) == 0 &&
            (v6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port : reinterpret_cast<sockaddr_in*>(&from)->sin_port) ==
                htons(53);
      close(fd);
    }
    return ok;
  });
  EXPECT_EQ(answered, 2);
  // The ping checks run only where a ping binary exists; both pings expect the stack to answer
  // ICMP echo.
  if (qc::testing::run_command("command -v ping >/dev/null") == 0) {
    EXPECT_EQ(tun_->ns().run("ping -c 1 -W 2 198.18.7.7"), 0);
    EXPECT_EQ(tun_->ns().run("ping -6 -c 1 -W 2 2001:db8::7"), 0);
  }
}

}  // namespace
}  // namespace qc::pktstack

// A bounded, paced UDP stream from a client namespace through the TUN device,
// the UDP dispatch and a direct socket into a receiver in the server
// namespace: every datagram that arrives must be byte-exact, and nearly all
// must arrive.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "dataplane_harness.h"
#include "udp_peers.h"

namespace qc::tun::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDatagram = 1400;

// Datagram `seq`: its number in the first 8 bytes, then bytes that depend on
// the number and the position, so a cut, a mix-up or a stale buffer shows.
void fill(std::vector<std::uint8_t>& out, std::uint64_t seq) {
  out.resize(kDatagram);
  std::memcpy(out.data(), &seq, sizeof seq);
  for (std::size_t i = sizeof seq; i < kDatagram; ++i) out[i] = static_cast<std::uint8_t>((seq * 31 + i * 7) & 0xff);
}

// Receives on its own thread and checks every datagram.
class StreamReceiver {
 public:
  StreamReceiver(const qc::testing::NetNamespace& ns, const UdpPeer& address) : fd_(udp_socket_in(ns, false)) {
    // Room for the whole stream, so that the receiver's own scheduling loses nothing.
    const int buffer = 64 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    const timeval tick{0, 100'000};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (::bind(fd_, address.data(), static_cast<socklen_t>(address.size())) != 0) throw std::runtime_error("bind");
    thread_ = std::thread([this] { receive(); });
  }
  ~StreamReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint64_t received() const { return received_; }
  std::uint64_t faulty() const { return faulty_; }

 private:
  void receive() {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::uint8_t> expected;
    std::unordered_set<std::uint64_t> seen;
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) continue;
      std::uint64_t seq = 0;
      bool exact = static_cast<std::size_t>(n) == kDatagram;
      if (exact) {
        std::memcpy(&seq, buffer.data(), sizeof seq);
        fill(expected, seq);
        exact = std::memcmp(buffer.data(), expected.data(), kDatagram) == 0 && seen.insert(seq).second;
      }
      if (exact) {
        ++received_;
      } else {
        ++faulty_;  // cut, altered or delivered twice
      }
    }
  }

  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> faulty_{0};
};

// Sends `count` datagrams at `mbits` Mbit/s of payload, each at its own due
// time (a late sender catches up at once); answers how many the socket took.
std::uint64_t send_paced(int fd, const UdpPeer& to, std::uint64_t count, double mbits) {
  const auto interval = std::chrono::duration<double>(kDatagram * 8.0 / (mbits * 1e6));
  std::vector<std::uint8_t> payload;
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(seq));
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    fill(payload, seq);
    if (::sendto(fd, payload.data(), payload.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
        static_cast<ssize_t>(payload.size())) {
      ++sent;
    }
  }
  return sent;
}

class UdpSoak : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_NETNS(); }
};

// 300 Mbit/s for 2 s (about 53,600 datagrams). The engine keeps up with this
// rate several times over; what can still lose datagrams on a busy machine is
// a loop thread that is not scheduled for a while, during which the kernel
// queues the tunnel's packets. The TUN device's queue is raised to hold half
// a second of the stream, so a stall of that length loses nothing, while a
// data plane that cannot carry 300 Mbit/s on average still fails the bound.
TEST_F(UdpSoak, PacedStreamArrivesByteExactWithUnderOnePercentLoss) {
  DataPlaneHarness::Options options;
  options.routes = {"10.77.0.0/24"};
  DataPlaneHarness h(std::move(options));
  DataPlaneHarness::must(h.client().run(
      "for d in /sys/class/net/*; do [ -e $d/tun_flags ] && ip link set dev ${d##*/} txqueuelen 16000; done; true"));
  const UdpPeer to{boost::asio::ip::make_address(kServerAddress), 7301};
  StreamReceiver receiver(h.server(), to);
  UdpClient warm(h.client(), false);
  // The flow's socket is open before the stream starts.
  ASSERT_TRUE(warm.send(to, "warm up"));
  ASSERT_TRUE(eventually([&] { return receiver.faulty() >= 1; }));

  const int fd = udp_socket_in(h.client(), false);
  const int buffer = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  constexpr std::uint64_t kCount = 53'600;
  const std::uint64_t sent = send_paced(fd, to, kCount, 300);
  ::close(fd);
  // Until nothing more arrives for a second (bounded).
  std::uint64_t last = 0;
  for (int quiet = 0, rounds = 0; quiet < 10 && rounds < 150; ++rounds) {
    std::this_thread::sleep_for(100ms);
    const std::uint64_t now = receiver.received();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  EXPECT_EQ(sent, kCount);
  EXPECT_EQ(receiver.faulty(), 1u);  // only the warm-up datagram, which is not part of the stream
  const double loss = 1.0 - static_cast<double>(receiver.received()) / static_cast<double>(kCount);
  EXPECT_LT(loss, 0.01) << receiver.received() << " of " << kCount << " arrived; the engine dropped "
                        << h.counters().udp_packet_drops;
}

}  // namespace
}  // namespace qc::tun::testing

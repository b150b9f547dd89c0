// A bounded UDP stream from a client namespace through the TUN device, the
// UDP dispatch and a direct socket into a receiver in the server namespace:
// every datagram that arrives must be byte-exact, and nearly all must arrive.
// The sender keeps a window of datagrams in flight and waits for the receiver
// to take them, so a slow or busy machine makes the test slower, never lossy;
// how fast the data plane carries UDP is the benchmark's question (bench/udp).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "dataplane_harness.h"
#include "udp_peers.h"

namespace qc::tun::testing {
namespace {


constexpr std::size_t kDatagram = 1400;

// Datagram `seq`: its number in the first 8 bytes, then bytes that depend on
// the number and the position, so a cut, a mix-up or a stale buffer shows.
void fill(std::vector<std::uint8_t>& out, std::uint64_t seq) {
  out.resize(kDatagram);
  std::memcpy(out.data(), &seq, sizeof seq);
  for (std::size_t i = sizeof seq; i < kDatagram; ++i) out[i] = static_cast<std::uint8_t>((seq * 31 + i * 7) & 0xff);
}

// Short datagrams outside the stream: the one that opens the flow and the
// one sent after the stream, which arrives after every stream datagram that
// arrives at all (one flow keeps its order through the data plane).
constexpr std::string_view kWarmUp = "warm up";
constexpr std::string_view kEnd = "end of stream";

// Receives on its own thread, checks every datagram and tells waiters.
class StreamReceiver {
 public:
  StreamReceiver(const qc::testing::NetNamespace& ns, const UdpPeer& address) : fd_(udp_socket_in(ns, false)) {
    const int buffer = 16 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    // How often the thread looks at stop_ while nothing arrives.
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
  struct Counts {
    std::uint64_t received = 0;  // stream datagrams, byte-exact, each once
    std::uint64_t faulty = 0;    // cut, altered or delivered twice
    bool warm = false;           // the warm-up datagram came
    bool ended = false;          // the end datagram came
  };
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  // Waits until `condition` holds for the counts, at most `limit`.
  template <class Condition>
  bool wait_for(Condition condition, std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return condition(counts_); });
  }

 private:
  void receive() {
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::uint8_t> expected;
    std::unordered_set<std::uint64_t> seen;
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) continue;
      const std::string_view text(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      if (text == kWarmUp) {
        counts_.warm = true;
      } else if (text == kEnd) {
        counts_.ended = true;
      } else {
        std::uint64_t seq = 0;
        bool exact = static_cast<std::size_t>(n) == kDatagram;
        if (exact) {
          std::memcpy(&seq, buffer.data(), sizeof seq);
          fill(expected, seq);
          exact = std::memcmp(buffer.data(), expected.data(), kDatagram) == 0 && seen.insert(seq).second;
        }
        ++(exact ? counts_.received : counts_.faulty);
      }
      changed_.notify_all();
    }
  }

  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Counts counts_;
};

// Datagrams in flight at most: 360 KB, far below what the TUN device's queue,
// the sockets and the namespaces' links hold, so that the data plane taking
// them (not the machine's speed) decides how fast the stream goes.
constexpr std::uint64_t kWindow = 256;
// How long the receiver may take for the next datagram on a loaded machine.
constexpr std::chrono::seconds kStepLimit{30};

class UdpSoak : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_NETNS(); }
};

// 53,600 datagrams of 1400 bytes (75 MB). Losing more than a window's worth
// stalls the sender, which then fails naming where the stream stopped.
TEST_F(UdpSoak, WindowedStreamArrivesByteExactWithUnderOnePercentLoss) {
  DataPlaneHarness::Options options;
  options.routes = {"10.77.0.0/24"};
  DataPlaneHarness h(std::move(options));
  const UdpPeer to{boost::asio::ip::make_address(kServerAddress), 7301};
  StreamReceiver receiver(h.server(), to);
  // The flow's socket is open before the stream starts.
  UdpClient client(h.client(), false);
  ASSERT_TRUE(client.send(to, std::string(kWarmUp)));
  ASSERT_TRUE(receiver.wait_for([](const auto& c) { return c.warm; }, kStepLimit))
      << "the warm-up datagram never arrived";

  constexpr std::uint64_t kCount = 53'600;
  std::vector<std::uint8_t> payload;
  for (std::uint64_t seq = 0; seq < kCount; ++seq) {
    if (seq >= kWindow) {
      ASSERT_TRUE(receiver.wait_for([&](const auto& c) { return c.received + c.faulty + kWindow > seq; }, kStepLimit))
          << "the stream stalled: " << receiver.counts().received << " of " << seq
          << " sent arrived (more than a window lost); the engine dropped " << h.counters().udp_packet_drops;
    }
    fill(payload, seq);
    ASSERT_TRUE(client.send(to, std::string(payload.begin(), payload.end()))) << "datagram " << seq;
  }
  ASSERT_TRUE(client.send(to, std::string(kEnd)));
  ASSERT_TRUE(receiver.wait_for([](const auto& c) { return c.ended; }, kStepLimit))
      << "the end datagram never arrived; " << receiver.counts().received << " of " << kCount << " did";

  const auto counts = receiver.counts();
  EXPECT_EQ(counts.faulty, 0u);
  const double loss = 1.0 - static_cast<double>(counts.received) / static_cast<double>(kCount);
  EXPECT_LT(loss, 0.01) << counts.received << " of " << kCount << " arrived; the engine dropped "
                        << h.counters().udp_packet_drops;
}

}  // namespace
}  // namespace qc::tun::testing

// 20,000 short UDP flows from a client namespace through the TUN device and a
// pool of one REALITY client or one Hysteria 2 client on the project's test
// servers (and, as the baseline, the direct outbound): one datagram and its
// answer per flow, each from a port of its own.
// Flows end as in service, by the idle time and by the session bound. Once
// they have ended, the heap in use must be back within a stated margin of
// where it stood after a warm-up; the figures are printed.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "support/process_memory.h"
#include "tun/pool.h"
#include "udp_peers.h"
#include "vless/tests/e2e_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZER_HEAP 1
#endif
#endif
#ifdef QV_SANITIZER_HEAP
// From the sanitizer's runtime (g++ ships no header for it): the bytes its allocator has handed out.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qc::tun::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kEcho = 7400;
constexpr std::size_t kFlows = 20'000;
constexpr std::size_t kWarmUpFlows = 2'000;
// Flows waiting for their answer at once; a slot is free again on the answer
// or after kAnswerWait. Few enough that a REALITY connection per flow opens in
// time on a slow machine too.
constexpr std::size_t kWindow = 32;
constexpr auto kAnswerWait = 2s;
// After this long, flows still to run go out at kPacedPerSecond without
// waiting for their answers, which bounds the run time. On a slow machine (a
// sanitizer build opening a REALITY connection per flow) these end at the
// session bound while they open, as in service under such a load.
constexpr auto kWindowedFor = 60s;
constexpr std::size_t kPacedPerSecond = 1'000;
// Flows that must have carried their datagram both ways, or the test measured little.
constexpr std::size_t kMinAnswered = 1'000;
constexpr std::size_t kMaxUdpSessions = 512;
constexpr auto kIdle = 2s;
// What 20,000 ended flows may leave behind: 100 bytes each. Caches that
// grow with the load but stop growing (hash buckets, allocator caches) fit
// in it; a flow that leaves a task record, a table entry or a buffer does not.
constexpr std::size_t kMargin = 2'000'000;

// Bytes handed out by the allocator and not yet freed.
std::size_t heap_in_use() {
#ifdef QV_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t resident_bytes() { return static_cast<std::size_t>(qc::testing::resident_kib()) * 1024; }

struct Peak {
  std::size_t heap = 0;
  std::size_t resident = 0;
  void sample() {
    heap = std::max(heap, heap_in_use());
    resident = std::max(resident, resident_bytes());
  }
};

// Runs `count` flows from client ports first_port, first_port + 1, ... to
// `to`, at most kWindow waiting at once (paced after kWindowedFor); answers
// how many had their echo.
std::size_t run_flows(const qc::testing::NetNamespace& ns, const UdpPeer& to, std::uint16_t first_port,
                      std::size_t count, Peak& peak) {
  std::size_t answered = 0;
  ns.enter_and_call([&] {
    struct Waiting {
      int fd;
      std::uint16_t port;
      Clock::time_point until;
    };
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    waiting.reserve(kWindow);
    polled.reserve(kWindow);
    auto payload_of = [](std::uint16_t port) { return "flow " + std::to_string(port); };
    std::size_t started = 0;
    auto next_sample = Clock::now();
    const auto windowed_until = Clock::now() + kWindowedFor;
    auto paced_due = windowed_until;
    while (started < count || !waiting.empty()) {
      const bool paced = Clock::now() >= windowed_until;
      while (started < count && (paced ? Clock::now() >= paced_due : waiting.size() < kWindow)) {
        if (paced) paced_due += std::chrono::microseconds(1'000'000 / kPacedPerSecond);
        const auto port = static_cast<std::uint16_t>(first_port + started++);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        const auto payload = payload_of(port);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::sendto(fd, payload.data(), payload.size(), 0, to.data(), static_cast<socklen_t>(to.size())) < 0) {
          if (fd >= 0) ::close(fd);
          continue;
        }
        waiting.push_back({fd, port, paced ? Clock::now() : Clock::now() + kAnswerWait});
      }
      polled.clear();
      for (const auto& w : waiting) polled.push_back({w.fd, POLLIN, 0});
      (void)::poll(polled.data(), polled.size(), paced ? 1 : 20);
      const auto now = Clock::now();
      // Backwards, so that the last entry moved into a finished one's place was already seen.
      for (std::size_t i = waiting.size(); i-- > 0;) {
        bool done = now >= waiting[i].until;
        if (polled[i].revents & POLLIN) {
          char buffer[64];
          const ssize_t n = ::recv(waiting[i].fd, buffer, sizeof buffer, 0);
          const auto expected = payload_of(waiting[i].port);
          if (n == static_cast<ssize_t>(expected.size()) && expected.compare(0, expected.size(), buffer, n) == 0) {
            ++answered;
          }
          done = true;
        }
        if (done) {
          ::close(waiting[i].fd);
          waiting[i] = waiting.back();
          waiting.pop_back();
        }
      }
      if (now >= next_sample) {
        peak.sample();
        next_sample = now + 100ms;
      }
    }
  });
  return answered;
}

enum class Outbound { Direct, Reality, Hysteria2 };

const char* name_of(Outbound outbound) {
  switch (outbound) {
    case Outbound::Direct: return "direct";
    case Outbound::Reality: return "REALITY pool";
    case Outbound::Hysteria2: return "Hysteria 2 pool";
  }
  return "";
}

std::shared_ptr<TunOutboundPool> pool_of(TunOutbound candidate) {
  auto made = TunOutbound::pool_with_handle({std::move(candidate)});
  if (!made) throw std::runtime_error("pool");
  return made->second;
}

double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / 1e6; }

class UdpFlowMemory : public ::testing::TestWithParam<Outbound> {
 protected:
  void SetUp() override {
    QV_REQUIRE_NETNS();
    if (GetParam() == Outbound::Hysteria2 && !std::filesystem::exists(hysteria2::testing::server_binary())) {
      GTEST_SKIP() << "Go test server was not built";
    }
  }

  // Starts the test server in the engine's namespace; targets sent to the
  // server address go to its loopback, where the echo listens.
  void start_peer(const qc::testing::NetNamespace& server) {
    const std::string loopback_alias = std::string(kServerAddress) + "=127.0.0.1";
    server.enter_and_call([&] {
      if (GetParam() == Outbound::Reality) {
        auto settings = vless::testing::server_settings();
        settings.resolve = {loopback_alias};
        settings.keep_events = false;
        reality_ = std::make_unique<reality_peer::ServerProcess>(vless::testing::server_binary(), settings);
      } else {
        // The server's socket of a flow goes soon after the flow, as the client's does.
        hysteria_ = std::make_unique<hysteria2::testing::GoPeer>(
            std::vector<std::string>{"-resolve", loopback_alias, "-udp-idle", "3s"}, false);
      }
    });
    if (reality_ && !reality_->ready()) throw std::runtime_error("REALITY test server did not start");
    if (hysteria_ && !hysteria_->ready()) throw std::runtime_error("Hysteria 2 test server did not start");
  }

  boost::asio::awaitable<TunOutbound> outbound(const contract::SharedSocketProtector& protector) {
    if (reality_) {
      vless::testing::ClientSettings settings;
      settings.protector = protector;
      co_return TunOutbound::pool(pool_of(outbounds::vless(vless::testing::make_client(*reality_, settings))));
    }
    core::Hysteria2Config fields;
    fields.server_name = "hy2.test";
    fields.authentication = core::SecretString(std::string("secret"));
    fields.pin_sha256 = hysteria_->pin();
    hysteria2::Hysteria2RuntimeOptions options{hysteria_->endpoint(), 80'000'001,
                                               contract::TimeoutPolicy::create(3s, 3s, 30s).value(), protector, false};
    auto config = hysteria2::Hysteria2ClientConfig::from_endpoint(std::move(fields), std::move(options));
    if (!config) throw std::runtime_error("Hysteria 2 client configuration");
    auto client = co_await hysteria2::Hysteria2Client::connect(std::move(*config));
    if (!client) throw std::runtime_error("Hysteria 2 client did not connect");
    co_return TunOutbound::pool(pool_of(outbounds::hysteria2(*client)));
  }

  std::unique_ptr<reality_peer::ServerProcess> reality_;
  std::unique_ptr<hysteria2::testing::GoPeer> hysteria_;
};

TEST_P(UdpFlowMemory, HeapComesBackAfterTwentyThousandShortFlows) {
  DataPlaneHarness::Options options;
  options.config.max_udp_sessions = kMaxUdpSessions;
  options.config.udp_idle_timeout = kIdle;
  std::unique_ptr<UdpEchoServer> echo;
  options.prepare_server = [&](const qc::testing::NetNamespace& server) {
    // On every address: the server address for direct, loopback for the test servers.
    echo = std::make_unique<UdpEchoServer>(server, UdpPeer(boost::asio::ip::address_v4::any(), kEcho), false);
    if (GetParam() != Outbound::Direct) start_peer(server);
  };
  if (GetParam() != Outbound::Direct) {
    options.outbound_on_loop = [this](const contract::SharedSocketProtector& protector) { return outbound(protector); };
  }
  DataPlaneHarness h(std::move(options));
  const UdpPeer to{boost::asio::ip::make_address(kServerAddress), kEcho};

  // The warm-up fills what stays with the data plane (the flow table at its
  // bound, the pool's samples, allocator caches); its flows then end idle.
  Peak warm_peak;
  const std::size_t warm_answered = run_flows(h.client(), to, 30'000, kWarmUpFlows, warm_peak);
  ASSERT_GE(warm_answered, kWarmUpFlows / 20);
  // Two idle times: one for the flows to go idle, one for the sweep to come round.
  std::this_thread::sleep_for(2 * kIdle + 1s);
  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident_bytes();

  Peak peak;
  const auto started = Clock::now();
  const std::size_t answered = run_flows(h.client(), to, 10'000, kFlows, peak);
  const auto took = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GE(answered, kMinAnswered);

  // As after the warm-up, then longer for connections that still close: for
  // as long as the heap keeps shrinking, and 20 s past its last shrink.
  std::this_thread::sleep_for(2 * kIdle + 1s);
  std::size_t heap_after = heap_in_use();
  auto last_shrink = Clock::now();
  while (heap_after > heap_before + kMargin && Clock::now() - last_shrink < 20s) {
    std::this_thread::sleep_for(200ms);
    const std::size_t heap_now = heap_in_use();
    if (heap_now < heap_after) last_shrink = Clock::now();
    heap_after = heap_now;
  }
  const std::size_t resident_after = resident_bytes();
#ifndef QV_SANITIZER_HEAP
  malloc_trim(0);
#endif
  const std::size_t resident_trimmed = resident_bytes();
  const auto counters = h.counters();
  const double per_flow =
      (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / static_cast<double>(kFlows);
  std::printf(
      "%s: %zu flows in %.1f s (%zu answered), udpPacketDrops %llu, udpFlowErrors %llu\n"
      "  heap in use: before %.2f MB, peak %.2f MB, after %.2f MB (%+.1f bytes per flow)\n"
      "  resident:    before %.2f MB, peak %.2f MB, after %.2f MB, after malloc_trim %.2f MB\n",
      name_of(GetParam()), kFlows, took, answered,
      static_cast<unsigned long long>(counters.udp_packet_drops),
      static_cast<unsigned long long>(counters.udp_flow_errors), megabytes(heap_before), megabytes(peak.heap),
      megabytes(heap_after), per_flow, megabytes(resident_before), megabytes(peak.resident),
      megabytes(resident_after), megabytes(resident_trimmed));
  EXPECT_LE(heap_after, heap_before + kMargin)
      << "ended flows keep " << per_flow << " bytes each (margin " << kMargin / kFlows << ")";
  EXPECT_EQ(h.stop(), "ok");
}

std::string case_name(const ::testing::TestParamInfo<Outbound>& info) {
  switch (info.param) {
    case Outbound::Direct: return "Direct";
    case Outbound::Reality: return "RealityPool";
    case Outbound::Hysteria2: return "Hysteria2Pool";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Outbounds, UdpFlowMemory,
                         ::testing::Values(Outbound::Direct, Outbound::Reality, Outbound::Hysteria2), case_name);

}  // namespace
}  // namespace qc::tun::testing

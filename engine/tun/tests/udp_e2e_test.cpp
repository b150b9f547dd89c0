// Kernel UDP clients in a namespace reach a UDP server in another namespace
// only through the TUN device, the UDP dispatch and its protected direct sockets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataplane_harness.h"
#include "udp_peers.h"

namespace qc::tun::testing {
namespace {

using namespace std::chrono_literals;

const UdpPeer kEchoV4{boost::asio::ip::make_address(kServerAddress), 7101};
const UdpPeer kEchoV6{boost::asio::ip::make_address("fd00:77::1"), 7101};

DataPlaneHarness::Options udp_options(std::size_t max_sessions = 64, std::chrono::milliseconds idle = 30s) {
  DataPlaneHarness::Options options;
  options.routes = {"10.77.0.0/24", "fd00:77::/64"};
  options.config.max_udp_sessions = max_sessions;
  options.config.udp_idle_timeout = idle;
  return options;
}

// The harness plus echo servers on the server namespace's v4 and v6 addresses.
struct UdpBed {
  explicit UdpBed(DataPlaneHarness::Options options) : h(std::move(options)) {
    DataPlaneHarness::must(h.server().run("ip -6 addr add fd00:77::1/128 dev lo nodad"));
    v4.emplace(h.server(), kEchoV4);
    v6.emplace(h.server(), kEchoV6);
  }
  UdpClient client(bool ipv6 = false) { return UdpClient(h.client(), ipv6); }
  DataPlaneHarness h;
  std::optional<UdpEchoServer> v4;
  std::optional<UdpEchoServer> v6;
};

class UdpDataPlane : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_NETNS(); }
};

TEST_F(UdpDataPlane, RoundTripsAreByteExactAndComeFromTheAddressSentTo) {
  UdpBed bed(udp_options());
  struct Case {
    bool ipv6;
    std::size_t size;
  };
  // 1472 and 1452 are the largest datagrams a 1500-byte MTU carries unfragmented.
  const std::vector<Case> cases = {{false, 1}, {false, 512}, {false, 1472}, {true, 1}, {true, 700}, {true, 1452}};
  for (const auto& c : cases) {
    SCOPED_TRACE((c.ipv6 ? "IPv6 " : "IPv4 ") + std::to_string(c.size));
    auto client = bed.client(c.ipv6);
    const auto payload = pattern(c.size, static_cast<unsigned>(c.size));
    EXPECT_TRUE(client.echoes(c.ipv6 ? kEchoV6 : kEchoV4, payload));
  }
  // One direct socket per flow, each protected.
  EXPECT_EQ(bed.h.protector().calls.load(), static_cast<int>(cases.size()));
  const auto counters = bed.h.counters();
  EXPECT_EQ(counters.udp_packet_drops, 0u);
  EXPECT_EQ(counters.udp_flow_errors, 0u);
  EXPECT_EQ(bed.h.stop(), "ok");
}

TEST_F(UdpDataPlane, AnswersLargerThanTheTunnelMtuArriveWhole) {
  UdpBed bed(udp_options());
  for (const std::size_t size : {4000ul, 20000ul, 65507ul}) {
    SCOPED_TRACE(size);
    auto client = bed.client();
    const auto ask = "size:" + std::to_string(size);
    bool answered = false;
    for (int i = 0; i < 3 && !answered; ++i) answered = client.send(kEchoV4, ask) && client.awaits(kEchoV4, pattern(size, 1));
    EXPECT_TRUE(answered);
  }
  EXPECT_EQ(bed.h.counters().udp_packet_drops, 0u);
}

TEST_F(UdpDataPlane, EmptyDatagramReachesTheServerAndKeepsTheFlow) {
  UdpBed bed(udp_options());
  auto client = bed.client();
  ASSERT_TRUE(client.echoes(kEchoV4, "before"));
  ASSERT_TRUE(client.send(kEchoV4, ""));
  ASSERT_TRUE(eventually([&] { return bed.v4->received_sizes().size() == 2; }));
  EXPECT_EQ(bed.v4->received_sizes()[1], 0u);
  // The server's empty answer reached the flow's socket; the flow lives on.
  ASSERT_TRUE(client.echoes(kEchoV4, "after"));
  EXPECT_EQ(bed.v4->peers().size(), 1u);
  EXPECT_EQ(bed.h.protector().calls.load(), 1);
}

TEST_F(UdpDataPlane, ManyConcurrentFlowsEachGetTheirOwnAnswers) {
  UdpBed bed(udp_options());
  constexpr int kFlows = 40;
  std::vector<UdpClient> clients;
  for (int i = 0; i < kFlows; ++i) clients.push_back(bed.client(i % 2 == 1));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> payloads;
    for (int i = 0; i < kFlows; ++i) payloads.push_back(pattern(100 + i * 20 + round, i * 7 + round));
    // All flows send before any answer is read.
    for (int i = 0; i < kFlows; ++i) ASSERT_TRUE(clients[i].send(i % 2 ? kEchoV6 : kEchoV4, payloads[i]));
    for (int i = 0; i < kFlows; ++i) {
      SCOPED_TRACE("flow " + std::to_string(i) + " round " + std::to_string(round));
      EXPECT_TRUE(clients[i].awaits(i % 2 ? kEchoV6 : kEchoV4, payloads[i]));
    }
  }
  EXPECT_EQ(bed.h.protector().calls.load(), kFlows);
  EXPECT_EQ(bed.v4->peers().size() + bed.v6->peers().size(), static_cast<std::size_t>(kFlows));
  EXPECT_EQ(bed.h.counters().udp_flow_errors, 0u);
}

// What makes a flow leave through a new direct socket on its next datagram.
TEST_F(UdpDataPlane, EvictionIdleExpiryAndNetworkChangeRenewAFlowsSocket) {
  struct Case {
    const char* name;
    std::size_t max_sessions;
    std::chrono::milliseconds idle;
    std::function<void(UdpBed&)> between;
    bool renewed;
  };
  const std::vector<Case> cases = {
      {"active flow stays", 2, 30s, [](UdpBed&) {}, false},
      {"evicted at the bound by two newer flows", 2, 30s,
       [](UdpBed& bed) {
         auto b = bed.client();
         auto c = bed.client();
         EXPECT_TRUE(b.echoes(kEchoV4, "b"));
         EXPECT_TRUE(c.echoes(kEchoV4, "c"));
       },
       true},
      {"one newer flow below the bound", 2, 30s,
       [](UdpBed& bed) { EXPECT_TRUE(bed.client().echoes(kEchoV4, "b")); }, false},
      {"idle longer than the limit", 64, 200ms, [](UdpBed&) { std::this_thread::sleep_for(1500ms); }, true},
      {"network change", 64, 30s,
       [](UdpBed& bed) {
         const auto before = bed.h.network_reset()->generation();
         bed.h.loop().post([reset = bed.h.network_reset()] { reset->reset(); });
         ASSERT_TRUE(eventually([&] { return bed.h.network_reset()->generation() > before; }));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpBed bed(udp_options(c.max_sessions, c.idle));
    auto a = bed.client();
    ASSERT_TRUE(a.echoes(kEchoV4, "first"));
    const int opened = bed.h.protector().calls.load();
    c.between(bed);
    const int between = bed.h.protector().calls.load() - opened;
    // The renewed flow is re-created on its next datagram and still answered.
    ASSERT_TRUE(eventually([&] { return a.echoes(kEchoV4, "again", 1); }));
    EXPECT_EQ(bed.h.protector().calls.load() - opened - between, c.renewed ? 1 : 0);
    EXPECT_EQ(bed.v4->peers_of_each_datagram().front() != bed.v4->peers_of_each_datagram().back(), c.renewed);
    EXPECT_EQ(bed.h.counters().udp_flow_errors, 0u);
  }
}

// Hand-offs never wait: with one-slot backend queues a burst either reaches
// the server or is counted as dropped, datagram for datagram.
TEST_F(UdpDataPlane, EveryDatagramOfABurstIsDeliveredOrCountedAsDropped) {
  UdpBed bed(udp_options(1));
  auto client = bed.client();
  constexpr std::size_t kBurst = 100;  // below the stack's UDP queue of 128
  for (std::size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(client.send(kEchoV4, "quiet " + std::to_string(i)));
  auto accounted = [&] { return bed.v4->received_sizes().size() + bed.h.counters().udp_packet_drops; };
  ASSERT_TRUE(poll_while_progress([&] { return accounted() >= kBurst; }, accounted));
  EXPECT_EQ(accounted(), kBurst);
  EXPECT_TRUE(client.echoes(kEchoV4, "still served"));
}

TEST_F(UdpDataPlane, RefusedProtectionIsAFlowErrorAndTheNextDatagramRetries) {
  UdpBed bed(udp_options());
  auto client = bed.client();
  bed.h.protector().refuse = true;
  ASSERT_TRUE(client.send(kEchoV4, "refused"));
  ASSERT_TRUE(eventually([&] { return bed.h.counters().udp_flow_errors == 1; }));
  EXPECT_TRUE(bed.v4->received_sizes().empty());  // a refused socket is never used
  bed.h.protector().refuse = false;
  EXPECT_TRUE(client.echoes(kEchoV4, "allowed"));
  EXPECT_EQ(bed.h.protector().calls.load(), 2);
  EXPECT_EQ(bed.h.counters().udp_flow_errors, 1u);
}

}  // namespace
}  // namespace qc::tun::testing

// The status document's keys and its pool and reselection objects.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_connection.h"
#include "registry/connections.h"
#include "registry/lifecycle.h"
#include "registry/status_document.h"

namespace qc::registry {
namespace {

using nlohmann::json;

// Starts a connection through the fake preparation on one end of a datagram socket pair and checks
// the whole status document: its top-level keys in byte order, compact text, and the pool and
// reselect objects built from the fake world's identity.
TEST(StatusDocumentTest, RegisteredConnectionHasEveryKeyInByteOrder) {
  testing::install_fake_preparation(QV_ROUTER_PACK);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  runtime::StartConfig config;
  config.candidate_id = "pools";
  config.endpoint_uri = "vless://fake";
  config.startup_wait_ms = 2000;
  config.tun.udp_session_idle_ms = 1000;
  auto handle = start_config_fd(config, fds[0], ProtectionCallback{}, contract::CancellationToken());
  ASSERT_TRUE(handle.has_value());
  // Fixes the fake world's TCP session failure counter before the document is read.
  testing::last_world().diagnostics->tcp_session_failures = 0;

  const std::string text = status_json(*handle);
  const json document = json::parse(text);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys in a sorted map by default, so items() yields them in byte
  // order, which the expected list mirrors.
  for (auto& [key, value] : document.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "candidateId", "dataPlaneFailure", "dataPlaneRestarts", "egressId", "engine", "error", "exitCountryCode",
      "generation", "handle", "lastTcpSessionError", "mainExitCountryCode", "networkChanges", "ok", "phase",
      "pools", "reselect", "routeMode", "running", "tcpAdmissionDrops", "tcpIdleExpirations", "tcpNetworkResets",
      "tcpOrphanedAfterResponse", "tcpPeerClosedSessions", "tcpPolicyBlocks", "tcpResetsAfterResponse",
      "tcpSessionFailures", "udpFlowErrors", "udpNetworkResets", "udpPacketDrops"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(text.find(' '), std::string::npos);  // compact
  // rfind at position 0 can only match at the start, so this checks the exact prefix; the
  // candidate is the fake preparation's m1, not the config's candidate_id.
  EXPECT_EQ(text.rfind("{\"candidateId\":\"m1\",\"dataPlaneFailure\":null,", 0), 0u) << text;
  EXPECT_EQ(document["engine"], "quorcore");
  EXPECT_EQ(document["handle"], *handle);
  EXPECT_EQ(document["mainExitCountryCode"], "DE");
  // The default pool lists both fake candidates with their egress and country, and repeats the
  // active member's id, egress and country at pool level.
  EXPECT_EQ(document["pools"][0],
            (json{{"candidateId", "m1"},
                  {"candidates", json::array({json{{"candidateId", "m1"}, {"egressId", "m1-egress"}, {"exitCountryCode", "DE"}},
                                              json{{"candidateId", "m2"}, {"egressId", "m2-egress"}, {"exitCountryCode", "DE"}}})},
                  {"default", true},
                  {"egressId", "m1-egress"},
                  {"exitCountryCode", "DE"},
                  {"tag", "main"}}));
  EXPECT_EQ(document["pools"][1]["tag"], "video");
  // With no monitor the reselect object is still present, but its scope is null.
  EXPECT_EQ(document["reselect"]["scope"], nullptr);  // 4: no monitor
  EXPECT_TRUE(stop(*handle));
  ::close(fds[1]);
}

// Feeds reselect_json a fake reading and checks how millisecond times become whole seconds and how
// member indices become ids.
TEST(StatusDocumentTest, ReselectObjectTimesAndIndices) {
  testing::FakeMembers members;
  members.members = {{"a", "a", std::nullopt}, {"b", "b", std::string("US")}};
  members.reading.now_ms = 10'000;
  members.reading.scope = 2;
  members.reading.switches = 3;
  // Now 10000 minus a switch at 7001 is 2999 ms, which floors to 2 seconds ago; index 1 is b, and
  // index 2 has no member, so to is null.
  members.reading.last_switch = runtime::ReselectReading::Switch{10'000 - 2999, 1, 2};  // to == member count
  members.reading.last_probe = "stay";
  // A probe 500 ms after now reports 0 seconds ago, not a negative figure.
  members.reading.last_probe_ms = 10'500;  // slightly in the future
  EXPECT_EQ(reselect_json(members), (json{{"lastProbe", "stay"},
                                          {"lastProbeSecondsAgo", 0},
                                          {"lastSwitch", json{{"from", "b"}, {"secondsAgo", 2}, {"to", nullptr}}},
                                          {"scope", "country"},
                                          {"switches", 3}}));
  // A default reading with scope 0 gives off, nulls for every time field and zero switches.
  members.reading = runtime::ReselectReading{};
  members.reading.scope = 0;
  EXPECT_EQ(reselect_json(members), (json{{"lastProbe", nullptr},
                                          {"lastProbeSecondsAgo", nullptr},
                                          {"lastSwitch", nullptr},
                                          {"scope", "off"},
                                          {"switches", 0}}));
  // An active index beyond the members gives no active member.
  members.active = 5;
  runtime::RuntimeIdentity identity;
  // The no-op deleter lets the shared pointer view the stack-owned members without freeing them.
  identity.pools = {{"p", std::shared_ptr<runtime::PoolMembersView>(&members, [](auto*) {}), false}};
  // Active index 5 of two members gives a null id and a null country at pool level.
  EXPECT_EQ(pools_json(identity)[0]["candidateId"], nullptr);
  EXPECT_EQ(pools_json(identity)[0]["exitCountryCode"], nullptr);
}

// Handle 0 and a handle that was never issued both get the same compact invalid_handle failure.
TEST(StatusDocumentTest, UnknownHandles) {
  const std::string invalid =
      R"({"error":{"code":"invalid_handle","message":"QuorCore runtime handle is invalid"},"ok":false})";
  EXPECT_EQ(status_json(0), invalid);
  EXPECT_EQ(status_json(987654321), invalid);
}

}  // namespace
}  // namespace qc::registry

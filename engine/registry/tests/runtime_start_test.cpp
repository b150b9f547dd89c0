// Starts with the engine's own preparation and data plane. VLESS candidates
// without an egress check dial nothing until traffic flows, so every kind of
// start can become ready here without a peer; the descriptor is one end of a
// datagram socket pair.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "prepare/pool_members.h"
#include "descriptor_pair.h"
#include "registry/connections.h"
#include "registry/lifecycle.h"
#include "registry/runtime_entry.h"

namespace qc::registry {
namespace {

using testing::count_entries;
using testing::fd_open;
using testing::Pair;

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::StartError;

const std::string kPublicKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234";

// Port 1 on loopback: nothing is dialled before traffic, so nothing listens.
std::string vless_uri(const std::string& name, int port = 1) {
  return "vless://6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab@127.0.0.1:" + std::to_string(port) +
         "?security=reality&flow=xtls-rprx-vision&type=tcp&sni=reality.test&fp=chrome&pbk=" + kPublicKey +
         "&sid=0a1b#" + name;
}

runtime::CandidateStartConfig candidate(const std::string& id, std::string uri = "") {
  runtime::CandidateStartConfig c;
  c.candidate_id = id;
  c.egress_id = id + "-egress";
  c.endpoint_uri = uri.empty() ? vless_uri(id) : std::move(uri);
  c.server_address = "127.0.0.1:1";
  return c;
}

runtime::PoolStartConfig pool(const std::string& tag, std::vector<std::string> ids, std::vector<std::string> sets,
                              bool is_default) {
  runtime::PoolStartConfig p;
  p.tag = tag;
  p.candidate_ids = std::move(ids);
  p.rule_sets = std::move(sets);
  p.is_default = is_default;
  return p;
}

runtime::StartConfig single_config() {
  runtime::StartConfig config;
  config.endpoint_uri = vless_uri("single");
  config.server_address = "127.0.0.1:1";
  config.bootstrap_dns_servers = {"127.0.0.1"};
  config.startup_wait_ms = 3000;
  config.timeout = {5000, 5000, 300000};
  config.tun = {1400, 256, 128, 128, 65536, 65536, 64, 512, 60000};
  config.network_change = {true, 0ms};
  return config;
}

runtime::StartConfig pooled_config() {
  auto config = single_config();
  config.candidates = {candidate("a"), candidate("b")};
  config.reselect.enabled = true;
  config.reselect.main_scope = runtime::ReselectScope::any;
  return config;
}

// main (default) and video pools over the test rule pack, plus a pool whose
// rule sets the pack does not know (dropped).
runtime::StartConfig routed_config() {
  auto config = single_config();
  config.candidates = {candidate("a"), candidate("b"), candidate("c")};
  runtime::RoutingStartConfig routing;
  routing.route_mode = "rule";
  routing.rule_package_path = QV_ROUTER_PACK;
  routing.probe_domains = {"probe.example"};
  routing.pools = {pool("main", {"a"}, {}, true), pool("video", {"c", "b"}, {"streaming"}, false),
                   pool("ghost", {"b"}, {"no-such-set"}, false)};
  config.routing = routing;
  return config;
}

StartResult start(const runtime::StartConfig& config, int fd) {
  return start_config_fd(config, fd, ProtectionCallback{}, contract::CancellationToken());
}

json status_of(std::uint64_t handle) { return json::parse(status_json(handle)); }

TEST(RuntimeStartTest, PreparationFailures) {
  struct Case {
    const char* name;
    runtime::StartConfig config;
    StartError expected;
  };
  auto with = [](runtime::StartConfig config, auto change) {
    change(config);
    return config;
  };
  const std::vector<Case> cases = {
      {"endpoint URI that does not parse", with(single_config(), [](auto& c) { c.endpoint_uri = "vless://"; }),
       StartError::invalid_configuration},
      {"single endpoint on another port", with(single_config(), [](auto& c) { c.server_address = "127.0.0.1:2"; }),
       StartError::invalid_configuration},
      {"pooled, no candidate URI parses",
       with(pooled_config(),
            [](auto& c) { c.candidates = {candidate("a", "vless://broken"), candidate("b", "hy2://")}; }),
       StartError::connection_failed},
      {"route mode in another case", with(routed_config(), [](auto& c) { c.routing->route_mode = "Global"; }),
       StartError::invalid_configuration},
      {"rule package missing",
       with(routed_config(), [](auto& c) { c.routing->rule_package_path = "/nonexistent/router.qvr"; }),
       StartError::invalid_configuration},
      {"default pool without candidates",
       with(routed_config(), [](auto& c) { c.routing->pools[0].candidate_ids = {"nobody"}; }),
       StartError::unsupported_profile},
      {"no pools at all", with(routed_config(), [](auto& c) { c.routing->pools.clear(); }),
       StartError::connection_failed},
      {"no default pool", with(routed_config(), [](auto& c) { c.routing->pools[0].is_default = false; }),
       StartError::connection_failed},
      {"main exit country without an egress check",
       with(routed_config(), [](auto& c) { c.routing->main_exit_country_code = "DE"; }),
       StartError::exit_country_mismatch},
      {"probe domain the router refuses",
       with(routed_config(), [](auto& c) { c.routing->probe_domains = {std::string(300, 'a')}; }),
       StartError::invalid_configuration},
      {"virtual DNS peer that is no address",
       with(routed_config(), [](auto& c) { c.virtual_dns_peer = "dns.example"; }), StartError::invalid_configuration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto handle = start(c.config, pair.engine);
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), c.expected);
    EXPECT_TRUE(pair.engine_closed());
  }
}

TEST(RuntimeStartTest, SingleEndpointStartsWithoutRouterAndStops) {
  for (bool named : {false, true}) {
    auto config = single_config();
    if (named) config.candidate_id = "edge-1";
    Pair pair;
    auto handle = start(config, pair.engine);
    ASSERT_TRUE(handle.has_value()) << runtime::start_error_code(handle.error());
    const std::string id = named ? "edge-1" : "direct";
    auto status = status_of(*handle);
    EXPECT_EQ(status["phase"], "running");
    EXPECT_EQ(status["candidateId"], id);
    EXPECT_EQ(status["egressId"], id);
    EXPECT_EQ(status["exitCountryCode"], nullptr);
    EXPECT_EQ(status["pools"], json::array());
    EXPECT_EQ(status["reselect"], nullptr);
    EXPECT_EQ(status["routeMode"], nullptr);
    EXPECT_FALSE(set_route_mode(*handle, "global"));
    EXPECT_EQ(find_entry(*handle)->routing_control, nullptr);

    EXPECT_FALSE(pair.engine_closed());
    EXPECT_TRUE(stop(*handle));
    EXPECT_TRUE(pair.engine_closed());
  }
}

TEST(RuntimeStartTest, DescriptorSetupFailureAndDataPlaneEndReachTheStatus) {
  // A number that names no open descriptor cannot be set up for the loop.
  auto refused = start(single_config(), 1 << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StartError::runtime_setup_failed);

  // Descriptors the loop cannot wait on (a regular file, /dev/null) fail the
  // start the same way, and are closed.
  char file_template[] = "/tmp/qv-runtime-start-XXXXXX";
  const int regular = ::mkstemp(file_template);
  ASSERT_GE(regular, 0);
  ::unlink(file_template);
  for (int unwatchable : {regular, ::open("/dev/null", O_RDWR | O_CLOEXEC)}) {
    ASSERT_GE(unwatchable, 0);
    auto setup_failed = start(single_config(), unwatchable);
    ASSERT_FALSE(setup_failed.has_value());
    EXPECT_EQ(setup_failed.error(), StartError::runtime_setup_failed);
    EXPECT_LT(::fcntl(unwatchable, F_GETFD), 0) << "descriptor left open";
  }

  // The end of the descriptor's input (an empty datagram) ends the descriptor
  // loop: the connection stays registered as failed until stopped.
  Pair pair;
  const int fd = pair.engine;
  auto handle = start(single_config(), fd);
  ASSERT_TRUE(handle.has_value());
  ASSERT_EQ(::send(pair.peer, "", 0, MSG_NOSIGNAL), 0);
  json status;
  for (int i = 0; i < 1000; ++i) {
    status = status_of(*handle);
    if (status["phase"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["error"]["code"], "connection_failed");
  EXPECT_EQ(status["candidateId"], "direct");
  EXPECT_TRUE(stop(*handle));
  EXPECT_LT(::fcntl(fd, F_GETFD), 0);
}

TEST(RuntimeStartTest, PooledStartReportsItsMembersAndReselection) {
  Pair pair;
  auto handle = start(pooled_config(), pair.engine);
  ASSERT_TRUE(handle.has_value()) << runtime::start_error_code(handle.error());
  auto status = status_of(*handle);
  EXPECT_EQ(status["pools"], json::array());
  EXPECT_EQ(status["routeMode"], nullptr);
  // Without an egress check there is nothing to probe with: no monitor.
  ASSERT_TRUE(status["reselect"].is_object());
  EXPECT_EQ(status["reselect"]["scope"], nullptr);
  EXPECT_TRUE(status["candidateId"] == "a" || status["candidateId"] == "b") << status["candidateId"];
  EXPECT_TRUE(stop(*handle));
  EXPECT_TRUE(pair.engine_closed());
}

TEST(RuntimeStartTest, RoutedStartRouteModeAndNetworkChange) {
  Pair pair;
  auto config = routed_config();
  config.timeout.connect_ms = 45000;  // the DNS engine waits at most 30 s, the start still succeeds
  auto handle = start(config, pair.engine);
  ASSERT_TRUE(handle.has_value()) << runtime::start_error_code(handle.error());
  auto status = status_of(*handle);
  EXPECT_EQ(status["routeMode"], "rule");
  EXPECT_EQ(status["mainExitCountryCode"], nullptr);
  EXPECT_EQ(status["candidateId"], "a");
  ASSERT_EQ(status["pools"].size(), 2u);  // the unknown rule set's pool is not planned
  EXPECT_EQ(status["pools"][0]["tag"], "main");
  EXPECT_EQ(status["pools"][0]["default"], true);
  EXPECT_EQ(status["pools"][1]["tag"], "video");
  EXPECT_EQ(status["pools"][1]["default"], false);

  const SharedEntry entry = find_entry(*handle);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->routing_control, nullptr);

  // The mode text must be exact; the running router takes the new mode.
  EXPECT_FALSE(set_route_mode(*handle, "Global"));
  EXPECT_FALSE(set_route_mode(*handle, "global "));
  EXPECT_TRUE(set_route_mode(*handle, "global"));
  EXPECT_EQ(status_of(*handle)["routeMode"], "global");
  EXPECT_TRUE(set_route_mode(*handle, "rule"));
  EXPECT_EQ(status_of(*handle)["routeMode"], "rule");

  // Settle 0: applied before the call returns. The main pool is both a pool
  // and the identity's members: told once. The data plane is reset once.
  const auto identity = entry->identity->copy();
  std::vector<std::shared_ptr<tun::TunOutboundPool>> pools;
  for (const auto& p : identity.pools) pools.push_back(std::static_pointer_cast<prepare::PoolMembers>(p.members)->pool());
  for (const auto& p : pools) EXPECT_EQ(p->network(), 0u);
  EXPECT_TRUE(network_changed(*handle));
  EXPECT_EQ(status_of(*handle)["networkChanges"], 1);
  EXPECT_EQ(entry->network_reset->generation(), 1u);
  for (const auto& p : pools) EXPECT_EQ(p->network(), 1u);

  EXPECT_TRUE(stop(*handle));
  EXPECT_TRUE(pair.engine_closed());
  EXPECT_FALSE(network_changed(*handle));
}

TEST(RuntimeStartTest, HundredStartStopCyclesOfEveryKindLeakNothing) {
  const runtime::StartConfig configs[] = {single_config(), pooled_config(), routed_config()};
  // Warm up once per kind so lazily made process-wide state is not counted.
  for (const auto& config : configs) {
    Pair pair;
    auto handle = start(config, pair.engine);
    ASSERT_TRUE(handle.has_value());
    stop(*handle);
  }
  const int fds = count_entries("/proc/self/fd");
  const int threads = count_entries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    Pair pair;
    auto handle = start(configs[i % 3], pair.engine);
    ASSERT_TRUE(handle.has_value()) << i;
    ASSERT_TRUE(stop(*handle));
    ASSERT_TRUE(pair.engine_closed());
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

}  // namespace
}  // namespace qc::registry

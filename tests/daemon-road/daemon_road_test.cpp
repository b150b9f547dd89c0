// A user's client (the configured application binary run as uid 1000) drives
// the real helper daemon in a client namespace: start -> a page fetched through
// the tunnel -> status -> routing mode -> live update -> stop, and the
// namespace's addresses, routes and DNS are exactly as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "daemon-road/daemon_road_fixture.h"
#include "helper/service/tests/daemon_process.h"

namespace qv::helper::road {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;

using DaemonRoad = DaemonRoadTest;

TEST_F(DaemonRoad, StartFetchStatusRouteModeUpdateStop) {
  start_daemon();
  auto client = user_client();

  json ping = call(*client, {{"action", "ping"}});
  EXPECT_EQ(ping["status"], "stopped") << ping;
  EXPECT_EQ(ping["helperProtocol"], 1);
  EXPECT_EQ(ping["helperBuild"], 206);
  EXPECT_EQ(ping["networkClean"], true);
  EXPECT_EQ(ping["ok"], true);

  json started = call(*client, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["connected"], true) << started;
  EXPECT_EQ(started["status"], "connected");
  EXPECT_EQ(started["networkClean"], false);
  EXPECT_EQ(started["egressOk"], true);

  // The daemon pointed the resolver at the tunnel; names resolve and pages load through it.
  const std::string tunnel_dns = nameserver_of(read_file(files_.resolv_conf));
  ASSERT_FALSE(tunnel_dns.empty());
  EXPECT_NE(tunnel_dns, "192.0.2.53");
  EXPECT_EQ(world_->http_get("a.test", tunnel_dns), "sink");

  json status = call(*client, {{"action", "status"}});
  EXPECT_EQ(status["connected"], true) << status;
  EXPECT_EQ(status["engine"], "quorcore");
  EXPECT_EQ(status["coreReady"], true);
  EXPECT_TRUE(status["activeCandidateId"] == "r1" || status["activeCandidateId"] == "h1") << status;
  EXPECT_TRUE(status.contains("tcpSessionFailures")) << status;
  EXPECT_TRUE(status.contains("tcpPolicyBlocks")) << status;
  ASSERT_TRUE(status.contains("sample") && status["sample"].is_object()) << status;

  json mode = call(*client, {{"action", "set_route_mode"}, {"intent", 2}, {"mode", "global"}});
  EXPECT_EQ(mode["ok"], true) << mode;
  EXPECT_EQ(mode["routeMode"], "global") << mode;
  EXPECT_EQ(world_->http_get("a.test", tunnel_dns), "sink");

  json update = call(*client, {{"action", "update_connection"}, {"intent", 3},
                               {"configuration", world_->configuration("global")}});
  EXPECT_EQ(update["ok"], true) << update;
  ASSERT_TRUE(update.contains("updateConnection")) << update;
  EXPECT_EQ(update["updateConnection"]["ok"], true) << update;
  EXPECT_EQ(update["connected"], true);
  EXPECT_EQ(world_->http_get("a.test", tunnel_dns), "sink");

  json stopped = call(*client, {{"action", "stop"}, {"intent", 4}});
  EXPECT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(stopped["status"], "stopped") << stopped;
  EXPECT_EQ(stopped["networkClean"], true) << stopped;
  EXPECT_EQ(world_->network_snapshot(), network_before_);
  EXPECT_EQ(read_file(files_.resolv_conf), kResolvConfBefore);
}

TEST_F(DaemonRoad, OwnerGoingAwayStopsTheTunnel) {
  start_daemon();
  {
    auto owner = user_client();
    json started = call(*owner, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
    ASSERT_EQ(started["connected"], true) << started;
    owner->close_input();
    EXPECT_EQ(owner->wait(30s), 0);
  }
  // A new client sees the stop through "disconnecting" (when it is quick
  // enough to catch it) to "stopped", with the network clean again.
  auto next = user_client();
  json status;
  for (int attempt = 0; attempt < 300; ++attempt) {
    status = call(*next, {{"action", "status"}});
    if (status["status"] == "stopped") break;
    if (status.contains("status")) {
      EXPECT_EQ(status["status"], "disconnecting") << status;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status["status"], "stopped") << status;
  EXPECT_EQ(status["networkClean"], true) << status;
}

TEST_F(DaemonRoad, TerminationWhileConnectedRestoresTheNetwork) {
  start_daemon();
  auto client = user_client();
  json started = call(*client, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
  ASSERT_EQ(started["connected"], true) << started;
  ASSERT_NE(world_->network_snapshot(), network_before_);
  // TearDown sends SIGTERM, expects exit status 0 and checks that addresses,
  // routes and the resolver are back as before.
}

// A kernel client's page through the tunnel on a host with IPv6 and on one
// with IPv6 switched off (net.ipv6.conf.all.disable_ipv6=1, as on many
// desktops and virtual machines). With IPv6 the tunnel holds its IPv6 address
// and routes; without it the tunnel comes up with IPv4 alone and the daemon's
// log says so.
struct HostCase {
  const char* name;
  bool ipv6;
};
void PrintTo(const HostCase& host, std::ostream* out) { *out << host.name; }

class DaemonRoadHost : public DaemonRoad, public ::testing::WithParamInterface<HostCase> {
 protected:
  // The tunnel's device in the client namespace, "" when there is none.
  std::string tunnel_device() {
    std::string links;
    world_->client().run("ip -o link show | cut -d' ' -f2 | tr -d ':' | grep '^qvtun' | head -n1", &links);
    while (!links.empty() && (links.back() == '\n' || links.back() == ' ')) links.pop_back();
    return links;
  }
};

TEST_P(DaemonRoadHost, KernelClientFetchesThroughTheTunnel) {
  const HostCase& host = GetParam();
  if (!host.ipv6) {
    ASSERT_EQ(world_->client().run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1"), 0);
    network_before_ = world_->network_snapshot();
  }
  // The daemon's log goes to a file the test reads.
  const std::string log = dir_.file("daemon.log");
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", log};
  for (const std::string& arg : road_daemon_argv(*world_, QV_HELPER_EXECUTABLE, files_)) argv.push_back(arg);
  daemon_ = std::make_unique<Child>(argv);
  ASSERT_TRUE(testing::wait_for_listener(files_.socket)) << "the daemon did not listen";
  auto client = user_client();

  json started = call(*client, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
  ASSERT_EQ(started["connected"], true) << started << "\n" << read_file(log);
  const std::string tunnel_dns = nameserver_of(read_file(files_.resolv_conf));
  EXPECT_EQ(world_->http_get("a.test", tunnel_dns), "sink");

  const std::string device = tunnel_device();
  ASSERT_FALSE(device.empty());
  std::string addresses6, routes6;
  world_->client().run("ip -6 -o addr show dev " + device + " scope global", &addresses6);
  world_->client().run("ip -6 route show dev " + device, &routes6);
  const bool says_ipv4_only = read_file(log).find("IPv6 is disabled on this host") != std::string::npos;
  if (host.ipv6) {
    EXPECT_NE(addresses6.find("fd00:19::1/126"), std::string::npos) << addresses6;
    EXPECT_NE(routes6.find("8000::/1"), std::string::npos) << routes6;
    EXPECT_FALSE(says_ipv4_only) << read_file(log);
  } else {
    EXPECT_EQ(addresses6, "");
    EXPECT_EQ(routes6, "");
    EXPECT_TRUE(says_ipv4_only) << read_file(log);
  }

  json stopped = call(*client, {{"action", "stop"}, {"intent", 2}});
  EXPECT_EQ(stopped["networkClean"], true) << stopped;
}

INSTANTIATE_TEST_SUITE_P(Hosts, DaemonRoadHost,
                         ::testing::Values(HostCase{"WithIpv6", true}, HostCase{"WithoutIpv6", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::helper::road

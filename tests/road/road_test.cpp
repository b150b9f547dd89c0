// The engine road end to end: starts through the C interface on a TUN device
// (or a datagram socket pair), REALITY and Hysteria 2 test servers as
// candidates, kernel clients in the namespace, status, route mode, network
// changes, stop and the start/stop soak.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorcore.h"
#include "road/road_case.h"
#include "support/file_text.h"

namespace qc::road {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

TEST_F(Road, RoutedStartCarriesPoolDirectAndBlockedTrafficAndReportsIt) {
  world_->add_reality("r-dead", /*dead=*/true);
  world_->add_reality("r1");
  world_->add_hysteria("h1");
  std::string code;
  const auto handle = start_routed({"r-dead", "r1", "h1"}, kTwoPools, world_->take_tun_fd(), RoadWorld::options(),
                                   0, &code);
  ASSERT_NE(handle, 0u) << code;
  EXPECT_TRUE(thread_named("quorcore-" + std::to_string(handle)));

  // Kernel clients in the namespace: fake addresses for proxied names, the
  // resolver's answer for direct ones; each name goes its own way.
  EXPECT_TRUE(in_fake_range(world_->resolve("a.test"))) << world_->resolve("a.test");
  EXPECT_EQ(world_->resolve("direct.test"), kDirectAddress);
  EXPECT_EQ(world_->http_get("a.test"), "sink");
  EXPECT_GE(world_->peer("r1").target_count("a.test"), 1u);
  EXPECT_EQ(world_->http_get("b.test"), "sink");
  EXPECT_GE(world_->peer("h1").target_count("b.test"), 1u);
  EXPECT_EQ(world_->http_get("direct.test"), "direct");
  EXPECT_EQ(world_->http_get("blocked.test", 3), std::nullopt);
  EXPECT_EQ(world_->udp_echo("b.test", "over-hysteria"), "over-hysteria") << status(handle).dump();
  EXPECT_EQ(world_->udp_echo("a.test", "over-reality"), "over-reality");
  EXPECT_EQ(world_->udp_echo("direct.test", "straight"), "straight");
  EXPECT_EQ(world_->peer("r-dead").target_count("a.test"), 0u);

  const json doc = status(handle);
  const std::set<std::string> expected_keys = {
      "candidateId", "dataPlaneFailure", "dataPlaneRestarts", "egressId", "engine", "error", "exitCountryCode",
      "generation", "handle", "lastTcpSessionError", "mainExitCountryCode", "networkChanges", "ok", "phase", "pools",
      "reselect", "routeMode", "running", "tcpAdmissionDrops", "tcpIdleExpirations", "tcpNetworkResets",
      "tcpOrphanedAfterResponse", "tcpPeerClosedSessions", "tcpPolicyBlocks", "tcpResetsAfterResponse",
      "tcpSessionFailures", "udpFlowErrors", "udpNetworkResets", "udpPacketDrops"};
  EXPECT_EQ(keys_of(doc), expected_keys);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["engine"], "quorcore");
  EXPECT_EQ(doc["handle"], handle);
  EXPECT_EQ(doc["phase"], "running");
  EXPECT_EQ(doc["running"], true);
  EXPECT_TRUE(doc["error"].is_null());
  EXPECT_EQ(doc["routeMode"], "rule");
  EXPECT_EQ(doc["generation"], 0);
  EXPECT_EQ(doc["networkChanges"], 0);
  // The dead candidate lost the main pool's race to the live one.
  EXPECT_EQ(doc["candidateId"], "r1");
  EXPECT_EQ(doc["egressId"], "r1");
  EXPECT_EQ(doc["exitCountryCode"], "DE");
  EXPECT_TRUE(doc["mainExitCountryCode"].is_null());
  ASSERT_EQ(doc["pools"].size(), 2u);
  const json& main_pool = doc["pools"][0];
  EXPECT_EQ(keys_of(main_pool),
            (std::set<std::string>{"candidateId", "candidates", "default", "egressId", "exitCountryCode", "tag"}));
  EXPECT_EQ(main_pool["tag"], "main");
  EXPECT_EQ(main_pool["default"], true);
  EXPECT_EQ(main_pool["candidateId"], "r1");
  EXPECT_EQ(main_pool["exitCountryCode"], "DE");
  ASSERT_GE(main_pool["candidates"].size(), 1u);
  EXPECT_EQ(main_pool["candidates"][0], (json{{"candidateId", "r1"}, {"egressId", "r1"}, {"exitCountryCode", "DE"}}));
  const json& pool_b = doc["pools"][1];
  EXPECT_EQ(pool_b["tag"], "pool-b");
  EXPECT_EQ(pool_b["default"], false);
  EXPECT_EQ(pool_b["candidateId"], "h1");
  EXPECT_EQ(pool_b["exitCountryCode"], "US");
  ASSERT_TRUE(doc["reselect"].is_object());
  EXPECT_EQ(keys_of(doc["reselect"]),
            (std::set<std::string>{"lastProbe", "lastProbeSecondsAgo", "lastSwitch", "scope", "switches"}));
  EXPECT_EQ(doc["reselect"]["switches"], 0);
  EXPECT_TRUE(doc["reselect"]["lastSwitch"].is_null());
  // Counters after the traffic above.
  EXPECT_GE(doc["tcpPolicyBlocks"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(doc["tcpSessionFailures"], 0);
  EXPECT_EQ(doc["tcpAdmissionDrops"], 0);
  EXPECT_EQ(doc["dataPlaneRestarts"], 0);
  EXPECT_TRUE(doc["dataPlaneFailure"].is_null());
  // Every outbound socket went through the callback and was bound to the host side.
  EXPECT_GT(world_->protection().calls.load(), 0);
  EXPECT_EQ(world_->protection().bound.load(), world_->protection().calls.load());

  EXPECT_TRUE(stop(handle));
  EXPECT_FALSE(thread_named("quorcore-" + std::to_string(handle)));
  EXPECT_FALSE(world_->tun_device_exists()) << "the TUN descriptor is still open after stop";
  EXPECT_FALSE(qc_runtime_stop(handle));
  EXPECT_EQ(error_code(qc_runtime_status_json(handle)), "invalid_handle");
}

TEST_F(Road, RouteModeSwitchesARunningConnection) {
  std::string code;
  const auto handle = start_live_pools(&code);
  ASSERT_NE(handle, 0u) << code;
  EXPECT_EQ(world_->http_get("direct.test"), "direct");

  for (const char* refused : {"Global", "global ", "", "RULE", "proxy"})
    EXPECT_FALSE(qc_runtime_set_route_mode(handle, refused)) << refused;
  EXPECT_EQ(status(handle)["routeMode"], "rule");

  // Global: names the pack sends direct now go to the main pool.
  ASSERT_TRUE(qc_runtime_set_route_mode(handle, "global"));
  EXPECT_EQ(status(handle)["routeMode"], "global");
  const auto before = world_->peer("r1").target_count("direct.test");
  EXPECT_EQ(world_->http_get("direct.test"), "sink");
  EXPECT_EQ(world_->peer("r1").target_count("direct.test"), before + 1);
  // Rule sets that name a pool still win in global mode.
  EXPECT_EQ(world_->http_get("b.test"), "sink");
  EXPECT_GE(world_->peer("h1").target_count("b.test"), 1u);

  ASSERT_TRUE(qc_runtime_set_route_mode(handle, "rule"));
  EXPECT_EQ(status(handle)["routeMode"], "rule");
  EXPECT_EQ(world_->http_get("direct.test"), "direct");
  EXPECT_TRUE(stop(handle));
  EXPECT_FALSE(qc_runtime_set_route_mode(handle, "global"));
}

TEST_F(Road, NetworkChangeInterruptsPoolLeasesAndIsCounted) {
  std::string code;
  const auto handle = start_live_pools(&code);
  ASSERT_NE(handle, 0u) << code;

  // Two long-lived echo flows, one per pool, each reporting how it ended.
  char dir_pattern[] = "/tmp/qv-road-XXXXXX";
  const std::string dir = ::mkdtemp(dir_pattern);
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection((sys.argv[1],7),timeout=5)\n"
      "s.sendall(b'hello');got=s.recv(5)\n"
      "open(sys.argv[2]+'.ready','w').write(got.decode())\n"
      "s.settimeout(20)\n"
      "try:\n d=s.recv(100);r='closed' if not d else 'data'\n"
      "except socket.timeout:\n r='timeout'\n"
      "except OSError:\n r='reset'\n"
      "open(sys.argv[2]+'.end','w').write(r)\n";
  std::ofstream(dir + "/flow.py") << script;
  for (const char* name : {"a.test", "b.test"}) {
    const std::string address = world_->resolve(name);
    ASSERT_TRUE(in_fake_range(address)) << name;
    world_->client().run("(python3 " + dir + "/flow.py " + address + " " + dir + "/" + name + " >/dev/null 2>&1 &)");
  }
  for (const char* name : {"a.test", "b.test"})
    ASSERT_TRUE(eventually([&] { return qc::testing::read_file(dir + "/" + name + ".ready") == "hello"; })) << name;

  // A settle delay of 0 applies the change before the call returns.
  ASSERT_TRUE(qc_runtime_network_changed(handle));
  EXPECT_EQ(status(handle)["networkChanges"], 1);
  for (const char* name : {"a.test", "b.test"}) {
    ASSERT_TRUE(eventually([&] { return !qc::testing::read_file(dir + "/" + name + ".end").empty(); },
                           std::chrono::seconds(15)))
        << name << " flow was not interrupted";
    EXPECT_NE(qc::testing::read_file(dir + "/" + name + ".end"), "timeout") << name;
  }
  EXPECT_TRUE(eventually([&] { return status(handle)["tcpNetworkResets"].get<std::uint64_t>() >= 2; }));
  // New flows go through after the change.
  EXPECT_EQ(world_->http_get("a.test"), "sink");
  EXPECT_EQ(world_->http_get("b.test"), "sink");
  qc::testing::run_command("rm -rf " + dir);

  // A connection whose network-change handling is off refuses the change.
  SocketPair pair;
  char* error = nullptr;
  const std::string smart_pool = RoadWorld::smart_pool(kLivePools, 15000, {{"enabled", false}});
  const auto quiet = keep(qc_runtime_start_connection_fd(world_->profile({"r1", "h1"}).c_str(), smart_pool.c_str(),
                                                         RoadWorld::options().c_str(), pair.engine,
                                                         &Protection::callback, &world_->protection(), &error),
                          error, &code);
  ASSERT_NE(quiet, 0u) << code;
  EXPECT_FALSE(qc_runtime_network_changed(quiet));
  EXPECT_EQ(status(quiet)["networkChanges"], 0);
  EXPECT_TRUE(stop(quiet));
  EXPECT_FALSE(qc_runtime_network_changed(quiet));
}

TEST_F(Road, OtherStartFunctionsReachEachKindOfStart) {
  world_->add_reality("r-dead", /*dead=*/true);
  world_->add_reality("r1");
  world_->add_hysteria("h1");

  // A StartConfig with one endpoint: its egress check names the country; no pools, no router.
  std::string code;
  const auto single = start_config(world_->single_endpoint_config("r1", /*verify=*/true), world_->take_tun_fd(), &code);
  ASSERT_NE(single, 0u) << code;
  json doc = status(single);
  EXPECT_EQ(doc["candidateId"], "r1");
  EXPECT_EQ(doc["egressId"], "r1");
  EXPECT_EQ(doc["exitCountryCode"], "DE");
  EXPECT_EQ(doc["pools"], json::array());
  EXPECT_TRUE(doc["reselect"].is_null());
  EXPECT_TRUE(doc["routeMode"].is_null());
  EXPECT_FALSE(qc_runtime_set_route_mode(single, "global"));

  // Without a verification no check runs and no country is known.
  SocketPair unverified_pair;
  const auto unverified = start_config(world_->single_endpoint_config("h1", /*verify=*/false), unverified_pair.engine,
                                       &code);
  ASSERT_NE(unverified, 0u) << code;
  doc = status(unverified);
  EXPECT_EQ(doc["candidateId"], "h1");
  EXPECT_TRUE(doc["exitCountryCode"].is_null());

  // A profile without options races one pool: the dead candidate loses to the live one.
  SocketPair pooled_pair;
  char* error = nullptr;
  const std::string smart_pool = RoadWorld::smart_pool(json::array());
  const auto pooled = keep(qc_runtime_start_profile_fd(world_->profile({"r-dead", "h1"}).c_str(), smart_pool.c_str(),
                                                       pooled_pair.engine, &Protection::callback,
                                                       &world_->protection(), &error),
                           error, &code);
  ASSERT_NE(pooled, 0u) << code;
  doc = status(pooled);
  EXPECT_EQ(doc["candidateId"], "h1");
  EXPECT_EQ(doc["exitCountryCode"], "US");
  EXPECT_EQ(doc["pools"], json::array());
  EXPECT_TRUE(doc["reselect"].is_object());
  EXPECT_TRUE(doc["routeMode"].is_null());

  // The plain connection start routes like the cancellable one.
  SocketPair routed_pair;
  const auto routed = keep(qc_runtime_start_connection_fd(world_->profile({"r-dead", "r1", "h1"}).c_str(),
                                                          RoadWorld::smart_pool(kTwoPools).c_str(),
                                                          RoadWorld::options("global").c_str(), routed_pair.engine,
                                                          &Protection::callback, &world_->protection(), &error),
                           error, &code);
  ASSERT_NE(routed, 0u) << code;
  doc = status(routed);
  EXPECT_EQ(doc["routeMode"], "global");
  ASSERT_EQ(doc["pools"].size(), 2u);
  EXPECT_EQ(doc["pools"][1]["candidateId"], "h1");

  // Handles are distinct and each stop ends only its own connection.
  EXPECT_EQ((std::set<std::uint64_t>{single, unverified, pooled, routed}).size(), 4u);
  EXPECT_TRUE(stop(pooled));
  EXPECT_TRUE(pooled_pair.engine_end_closed());
  EXPECT_EQ(status(routed)["phase"], "running");
  EXPECT_EQ(status(single)["phase"], "running");
}

TEST_F(Road, StartDeadlinesAnswerStartupTimedOut) {
  world_->add_reality("r-dead", /*dead=*/true);

  struct Case {
    const char* name;
    std::function<std::uint64_t(int fd, std::string* code)> start;
    std::uint64_t wait_ms;
  };
  const json dead_pool = json::parse(R"([{"tag": "main", "candidateIds": ["r-dead"], "default": true}])");
  const std::vector<Case> cases = {
      {"single endpoint whose handshake never comes",
       [&](int fd, std::string* code) {
         return start_config(world_->single_endpoint_config("r-dead", true, 1000), fd, code);
       },
       1000},
      {"routed start whose main pool never verifies",
       [&](int fd, std::string* code) {
         return start_routed({"r-dead"}, dead_pool, fd, RoadWorld::options(), 0, code, 1000);
       },
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::string code;
    const auto started = Clock::now();
    EXPECT_EQ(c.start(pair.engine, &code), 0u);
    EXPECT_EQ(code, "startup_timed_out");
    // The races end at the preparation deadline, a tenth of the wait before the startup deadline.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(c.wait_ms * 9 / 10));
    EXPECT_TRUE(pair.engine_end_closed());
  }

  // A wait outside 100 to 60000 ms is refused before anything starts.
  for (std::uint64_t wait : {99u, 60001u}) {
    SocketPair pair;
    std::string code;
    EXPECT_EQ(start_config(world_->single_endpoint_config("r-dead", false, wait), pair.engine, &code), 0u);
    EXPECT_EQ(code, "invalid_configuration") << wait;
    EXPECT_TRUE(pair.engine_end_closed());
  }
}

TEST_F(Road, CancellationAbandonsAWaitingStart) {
  world_->add_reality("r-dead", /*dead=*/true);
  const json dead_pool = json::parse(R"([{"tag": "main", "candidateIds": ["r-dead"], "default": true}])");

  const std::uint64_t id = qc_start_cancellation_new();
  ASSERT_NE(id, 0u);
  SocketPair pair;
  std::string code;
  std::uint64_t handle = 1;
  const auto started = Clock::now();
  auto& dead = world_->peer("r-dead");
  const std::size_t reached = dead.silent_accepts();
  std::thread waiting([&] {
    handle = start_routed({"r-dead"}, dead_pool, pair.engine, RoadWorld::options(), id, &code, 30000);
  });
  // Once the start's candidate race holds a connection to the silent server, cancel it.
  EXPECT_TRUE(dead.wait_silent_accept_beyond(reached, std::chrono::seconds(20)))
      << "the start never reached the server";
  EXPECT_TRUE(qc_start_cancellation_cancel(id));
  waiting.join();
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(code, "startup_timed_out");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20)) << "the start waited for its deadline";
  EXPECT_TRUE(pair.engine_end_closed());

  // A token cancelled beforehand ends the next start at once; an unknown id is a configuration error.
  SocketPair again;
  EXPECT_EQ(start_routed({"r-dead"}, dead_pool, again.engine, RoadWorld::options(), id, &code), 0u);
  EXPECT_EQ(code, "startup_timed_out");
  EXPECT_TRUE(again.engine_end_closed());
  qc_start_cancellation_release(id);
  EXPECT_FALSE(qc_start_cancellation_cancel(id));
  SocketPair unknown;
  EXPECT_EQ(start_routed({"r-dead"}, dead_pool, unknown.engine, RoadWorld::options(), id, &code), 0u);
  EXPECT_EQ(code, "invalid_configuration");
  EXPECT_TRUE(unknown.engine_end_closed());
}

TEST_F(Road, MainExitCountryPicksTheCandidateOrFailsTheStart) {
  world_->add_reality("r1");
  world_->add_hysteria("h1");
  const json pools = json::parse(R"([{"tag": "main", "candidateIds": ["r1", "h1"], "default": true}])");

  SocketPair mismatch;
  std::string code;
  EXPECT_EQ(start_routed({"r1", "h1"}, pools, mismatch.engine, RoadWorld::options("rule", "FR"), 0, &code), 0u);
  EXPECT_EQ(code, "exit_country_mismatch");
  EXPECT_TRUE(mismatch.engine_end_closed());

  // Lower case with spaces is read as US: only the Hysteria 2 candidate exits there.
  SocketPair match;
  const auto handle = start_routed({"r1", "h1"}, pools, match.engine, RoadWorld::options("rule", " us "), 0, &code);
  ASSERT_NE(handle, 0u) << code;
  const json doc = status(handle);
  EXPECT_EQ(doc["candidateId"], "h1");
  EXPECT_EQ(doc["exitCountryCode"], "US");
  EXPECT_EQ(doc["mainExitCountryCode"], "US");
}

TEST_F(Road, StopJoinsTheThreadAndClosesTheDescriptorOnce) {
  world_->add_reality("r1");
  std::string code;
  const auto handle = start_config(world_->single_endpoint_config("r1", false), world_->take_tun_fd(), &code);
  ASSERT_NE(handle, 0u) << code;
  const std::string thread = "quorcore-" + std::to_string(handle);
  EXPECT_TRUE(thread_named(thread));
  EXPECT_TRUE(world_->tun_device_exists());

  EXPECT_TRUE(stop(handle));
  EXPECT_FALSE(thread_named(thread));
  EXPECT_FALSE(world_->tun_device_exists());
  // The descriptor's number is free again: a file opened now takes it, and no
  // late second close of the engine's may take it away while another
  // connection starts and stops.
  const int sentinel = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(sentinel, 0);
  SocketPair pair;
  const auto other = start_config(world_->single_endpoint_config("r1", false), pair.engine, &code);
  ASSERT_NE(other, 0u) << code;
  EXPECT_TRUE(stop(other));
  EXPECT_TRUE(pair.engine_end_closed());
  EXPECT_EQ(::fcntl(sentinel, F_GETFD), FD_CLOEXEC);
  ::close(sentinel);
}

TEST_F(Road, HundredStartStopCyclesLeakNoDescriptorsOrThreads) {
  world_->add_reality("r1");
  const std::string config = world_->single_endpoint_config("r1", false);
  auto cycle = [&] {
    SocketPair pair;
    std::string code;
    const auto handle = start_config(config, pair.engine, &code);
    if (handle == 0) return "start: " + code;
    if (status(handle)["phase"] != "running") return std::string("not running");
    if (!stop(handle)) return std::string("stop refused");
    if (!pair.engine_end_closed()) return std::string("descriptor left open");
    return std::string();
  };
  ASSERT_EQ(cycle(), "");  // warms up what the process keeps for good
  const auto descriptors = open_descriptors();
  const auto threads = running_threads();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(cycle(), "") << "cycle " << i;
  EXPECT_TRUE(eventually([&] { return running_threads() == threads; })) << running_threads() << " vs " << threads;
  EXPECT_EQ(open_descriptors(), descriptors);
}

// Unpaced floods onto the road's TUN device, round after round, while kernel
// clients move data to the direct sink: junk mixed with handshakes that
// confuse the stack (QV_STORM_SCRIPT). After each round the status document
// must say running and a fresh request must be served: a data plane that
// reports running while it serves nothing fails here.
TEST_F(Road, UnpacedFloodsLeaveTheConnectionRunningAndServing) {
  world_->add_reality("r1");
  world_->add_hysteria("h1");
  std::string code;
  const auto handle = start_routed({"r1", "h1"}, kLivePools, world_->take_tun_fd(), RoadWorld::options(), 0, &code);
  ASSERT_NE(handle, 0u) << code;
  char pattern[] = "/tmp/qv-road-flood-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      qc::testing::run_command("[ -f " + dir + "/pids ] && xargs -r kill < " + dir + "/pids 2>/dev/null");
      qc::testing::run_command("rm -rf " + dir);
    }
  } cleanup{dir};
  auto exists = [&](const std::string& name) { return qc::testing::run_command("test -e " + dir + "/" + name) == 0; };
  auto text_of = [](const std::string& path) {
    std::string out;
    qc::testing::run_command("cat " + path, &out);
    return out;
  };
  auto sha256_of = [](const std::string& path) {
    std::string out;
    qc::testing::run_command("sha256sum " + path + " | cut -d' ' -f1", &out);
    return out;
  };
  for (int i = 1; i <= 3; ++i) qc::testing::run_command("head -c 1000000 /dev/urandom > " + dir + "/in" + std::to_string(i));
  const std::string device = world_->tun_device();
  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    ASSERT_EQ(world_->client().run(std::string("(exec python3 ") + QV_STORM_SCRIPT + " flood " + device + " " + r +
                                   " " + dir + "/ready" + r + " " + dir + "/stop" + r + " " + kDirectAddress +
                                   " 7 7021) </dev/null >/dev/null 2>&1 & echo $! >> " + dir + "/pids"),
              0);
    ASSERT_TRUE(eventually([&] { return exists("ready" + r); }, std::chrono::seconds(60))) << "the flood never began";
    // socat ends when the echo side closes; its time limits only bound a wedge,
    // so a loaded machine gets the time it needs to echo everything back.
    world_->client().run("for i in 1 2 3; do socat -t 120 -T 120 - TCP:" + std::string(kDirectAddress) + ":7 < " + dir +
                         "/in$i > " + dir + "/out$i 2> " + dir + "/err$i & done; wait");
    qc::testing::run_command("touch " + dir + "/stop" + r);
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(sha256_of(dir + "/out" + n), sha256_of(dir + "/in" + n))
          << "transfer " << n << ": " << std::filesystem::file_size(dir + "/out" + n) << " bytes came back; socat said: "
          << text_of(dir + "/err" + n) << "; the engine: " << status(handle).dump();
    }
    EXPECT_TRUE(eventually(
        [&] { return world_->client().run("pgrep -f '[s]torm.py flood " + device + " " + r + " ' >/dev/null") != 0; },
        std::chrono::seconds(60)))
        << "the flood never ended";
    const json doc = status(handle);
    EXPECT_EQ(doc["phase"], "running");
    EXPECT_EQ(doc["running"], true);
    EXPECT_TRUE(doc["dataPlaneFailure"].is_null()) << doc.dump();
    EXPECT_EQ(doc["dataPlaneRestarts"], 0);
    EXPECT_EQ(world_->http_get("direct.test"), "direct");
    if (::testing::Test::HasFailure()) break;  // a wedged data plane fails every later round the same way
  }
  EXPECT_TRUE(stop(handle));
}

}  // namespace
}  // namespace qc::road

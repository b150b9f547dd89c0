// Live updates through the C interface on a routed connection that carries
// traffic on a TUN device: the report of an unchanged update, a new rule pack
// with a new pool taking over a name and its removal, tunnel settings that need
// a restart, updates nothing can take, and updates that cannot finish.
#include <chrono>
#include <fstream>
#include <functional>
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

const std::string kMovedPack = QV_ROAD_MOVED_PACK;

// The live pools plus pool-c (REALITY server r2) for the rule set the moved pack gives direct.test.
const json kPoolsWithC = json::parse(R"([
  {"tag": "main", "candidateIds": ["r1"], "default": true},
  {"tag": "pool-b", "candidateIds": ["h1"], "ruleSets": ["pool-b-set"]},
  {"tag": "pool-c", "candidateIds": ["r2"], "ruleSets": ["pool-c-set"]}])");

std::string options_with(const std::string& pack) {
  return json{{"routeMode", "rule"}, {"rulePackagePath", pack}}.dump();
}

using qc::testing::read_file;

class RoadUpdate : public Road {
 protected:
  void TearDown() override {
    Road::TearDown();
    if (!flow_dir_.empty()) qc::testing::run_command("rm -rf " + flow_dir_);
  }

  // The C entry's answer, as text.
  static std::string update(std::uint64_t handle, const std::string& profile, const std::string& smart_pool,
                            const std::string& options, std::uint64_t cancellation = 0) {
    char* text = qc_runtime_update_connection(handle, profile.c_str(), smart_pool.c_str(), options.c_str(),
                                              cancellation);
    if (!text) return "";
    std::string out(text);
    qc_string_free(text);
    return out;
  }

  // A TCP echo flow from the client namespace to name:7 that stays open: it
  // echoes "before" at once and "after" when told to, then records the answer.
  // `label` names the flow (the name by default).
  void open_flow(const std::string& name, std::string label = {}) {
    if (label.empty()) label = name;
    if (flow_dir_.empty()) {
      char pattern[] = "/tmp/qv-road-update-XXXXXX";
      flow_dir_ = ::mkdtemp(pattern);
      std::ofstream(flow_dir_ + "/flow.py")
          << "import os,socket,sys,time\n"
             "s=socket.create_connection((sys.argv[1],7),timeout=5)\n"
             "s.sendall(b'before');open(sys.argv[2]+'.ready','w').write(s.recv(100).decode())\n"
             "for _ in range(1200):\n"
             " if os.path.exists(sys.argv[2]+'.go'):break\n"
             " time.sleep(0.05)\n"
             "try:\n s.sendall(b'after');r=s.recv(100).decode() or 'closed'\n"
             "except OSError:\n r='error'\n"
             "open(sys.argv[2]+'.end','w').write(r)\n";
    }
    const std::string address = world_->resolve(name);
    ASSERT_FALSE(address.empty()) << name;
    const std::string path = flow_dir_ + "/" + label;
    world_->client().run("(python3 " + flow_dir_ + "/flow.py " + address + " " + path + " >/dev/null 2>&1 &)");
    ASSERT_TRUE(eventually([&] { return read_file(path + ".ready") == "before"; })) << label;
  }
  // Lets the flow send again; its answer ("after" while it still carries).
  std::string finish_flow(const std::string& label) {
    const std::string path = flow_dir_ + "/" + label;
    std::ofstream(path + ".go") << "go";
    eventually([&] { return !read_file(path + ".end").empty(); });
    return read_file(path + ".end");
  }

  std::string flow_dir_;
};

TEST_F(RoadUpdate, LiveUpdatesOfARunningRoutedConnection) {
  std::string code;
  const auto handle = start_live_pools(&code);
  ASSERT_NE(handle, 0u) << code;
  world_->add_reality("r2");
  const std::string profile = world_->profile({"r1", "h1"});
  const std::string smart_pool = RoadWorld::smart_pool(kLivePools);
  const std::string options = RoadWorld::options();
  EXPECT_EQ(world_->http_get("a.test"), "sink");
  EXPECT_EQ(world_->http_get("direct.test"), "direct");
  // Flows opened before any update: one on the reused main pool, one on the
  // direct route that the new rule pack takes away from direct.test.
  open_flow("a.test");
  open_flow("direct.test");
  const std::string a_address = world_->resolve("a.test");

  // (a) The same inputs: every pool reused, installed at once, a new generation.
  const std::string h = std::to_string(handle);
  EXPECT_EQ(update(handle, profile, smart_pool, options),
            R"({"candidateId":"r1","closedTcpSessions":0,"closedUdpFlows":0,"droppedPools":[],"egressId":"r1",)"
            R"("engine":"quorcore","exitCountryCode":"DE","generation":1,"handle":)" + h +
                R"(,"mainExitCountryCode":null,"ok":true,"pools":[)"
                R"({"candidateId":"r1","candidates":[{"candidateId":"r1","egressId":"r1","exitCountryCode":"DE"}],)"
                R"("default":true,"egressId":"r1","exitCountryCode":"DE","tag":"main"},)"
                R"({"candidateId":"h1","candidates":[{"candidateId":"h1","egressId":"h1","exitCountryCode":"US"}],)"
                R"("default":false,"egressId":"h1","exitCountryCode":"US","tag":"pool-b"}],)"
                R"("removedPools":[],"reusedPools":["main","pool-b"],"routeMode":"rule","rulePackageUpdated":false,)"
                R"("verifiedPools":[]})");
  EXPECT_EQ(status(handle)["generation"], 1);

  // (b) A new rule pack moves direct.test to the new pool-c.
  const auto r2_before = world_->peer("r2").target_count("direct.test");
  const json report = json::parse(update(handle, world_->profile({"r1", "h1", "r2"}),
                                         RoadWorld::smart_pool(kPoolsWithC), options_with(kMovedPack)),
                                  nullptr, false);
  ASSERT_TRUE(report.is_object() && report.value("ok", false)) << report.dump();
  EXPECT_EQ(report["verifiedPools"], json({"pool-c"}));
  EXPECT_EQ(report["reusedPools"], json({"main", "pool-b"}));
  EXPECT_EQ(report["removedPools"], json::array());
  EXPECT_EQ(report["droppedPools"], json::array());
  EXPECT_EQ(report["rulePackageUpdated"], true);
  EXPECT_EQ(report["generation"], 2);
  ASSERT_EQ(report["pools"].size(), 3u);
  EXPECT_EQ(report["pools"][2]["tag"], "pool-c");
  EXPECT_EQ(report["pools"][2]["candidateId"], "r2");
  const json after_b = status(handle);
  EXPECT_EQ(after_b["generation"], 2);
  EXPECT_EQ(after_b["pools"], report["pools"]);
  // A new flow to the moved name takes the new route; the other names keep theirs.
  EXPECT_TRUE(in_fake_range(world_->resolve("direct.test"))) << world_->resolve("direct.test");
  EXPECT_EQ(world_->http_get("direct.test"), "sink");
  EXPECT_EQ(world_->peer("r2").target_count("direct.test"), r2_before + 1);
  // Fake addresses handed out before the update still stand for their names.
  EXPECT_EQ(world_->resolve("a.test"), a_address);
  EXPECT_EQ(world_->http_get("a.test"), "sink");
  EXPECT_EQ(world_->http_get("b.test"), "sink");
  EXPECT_EQ(world_->peer("r2").target_count("a.test") + world_->peer("r2").target_count("b.test"), 0u);

  // (c) Tunnel settings cannot change in place: nothing changes, traffic goes on.
  json mtu = json::parse(RoadWorld::smart_pool(kPoolsWithC));
  mtu["quorCore"]["tun"]["mtu"] = 1280;
  EXPECT_EQ(update(handle, world_->profile({"r1", "h1", "r2"}), mtu.dump(), options_with(kMovedPack)),
            R"({"error":{"code":"restart_required","message":"This change needs a new QuorCore connection",)"
            R"("restartReason":"tunnel_settings"},"ok":false})");
  const json after_c = status(handle);
  EXPECT_EQ(after_c["phase"], "running");
  EXPECT_EQ(after_c["generation"], 2);
  EXPECT_EQ(after_c["pools"], after_b["pools"]);
  EXPECT_EQ(world_->http_get("direct.test"), "sink");
  EXPECT_EQ(world_->http_get("a.test"), "sink");

  // The flows opened before the updates still carry.
  EXPECT_EQ(finish_flow("a.test"), "after");
  EXPECT_EQ(finish_flow("direct.test"), "after");

  // (e) Back to the first inputs: pool-c goes away with the flow it carries,
  // direct.test goes direct again.
  open_flow("direct.test", "on-pool-c");
  const json back = json::parse(update(handle, profile, smart_pool, options), nullptr, false);
  ASSERT_TRUE(back.is_object() && back.value("ok", false)) << back.dump();
  EXPECT_EQ(back["removedPools"], json({"pool-c"}));
  EXPECT_EQ(back["reusedPools"], json({"main", "pool-b"}));
  EXPECT_EQ(back["verifiedPools"], json::array());
  EXPECT_EQ(back["rulePackageUpdated"], true);
  EXPECT_EQ(back["closedTcpSessions"], 1);
  EXPECT_EQ(back["generation"], 3);
  EXPECT_NE(finish_flow("on-pool-c"), "after");
  EXPECT_EQ(world_->http_get("direct.test"), "direct");
  EXPECT_EQ(world_->http_get("a.test"), "sink");

  // (d) Updates that find nothing to update; inputs that would not even parse
  // are not read when the connection cannot take an update at all.
  SocketPair pair;
  const auto unrouted = start_config(world_->single_endpoint_config("r1", false), pair.engine, &code);
  ASSERT_NE(unrouted, 0u) << code;
  const std::uint64_t cancelled = qc_start_cancellation_new();
  ASSERT_TRUE(qc_start_cancellation_cancel(cancelled));
  const std::string invalid_handle =
      R"({"error":{"code":"invalid_handle","message":"QuorCore runtime handle is invalid"},"ok":false})";
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"unknown handle", [&] { return update(handle + 1000, profile, smart_pool, options); }, invalid_handle},
      {"connection without routed pools", [&] { return update(unrouted, "?", "{", "{"); },
       R"({"error":{"code":"restart_required","message":"This change needs a new QuorCore connection",)"
       R"("restartReason":"unrouted_runtime"},"ok":false})"},
      {"cancellation id never made", [&] { return update(handle, profile, smart_pool, options, cancelled + 1000); },
       R"({"error":{"code":"invalid_configuration","message":"QuorCore runtime configuration is invalid"},"ok":false})"},
      {"caller's token already cancelled", [&] { return update(handle, profile, smart_pool, options, cancelled); },
       R"({"error":{"code":"cancelled","message":"QuorCore connection update was cancelled"},"ok":false})"},
      {"stopped connection",
       [&] {
         EXPECT_TRUE(stop(handle));
         return update(handle, profile, smart_pool, options);
       },
       invalid_handle},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.answer) << c.name;
  qc_start_cancellation_release(cancelled);
}

TEST_F(RoadUpdate, UpdatesThatCannotFinishEndByTheirDeadlineAndChangeNothing) {
  std::string code;
  const auto handle = start_live_pools(&code);
  ASSERT_NE(handle, 0u) << code;
  // Accepts TCP and never completes a handshake.
  world_->add_reality("r-dead", /*dead=*/true);
  const std::string profile = world_->profile({"r1", "h1", "r-dead"});
  const json dead_main = json::parse(R"([
    {"tag": "main", "candidateIds": ["r-dead"], "default": true},
    {"tag": "pool-b", "candidateIds": ["h1"], "ruleSets": ["pool-b-set"]}])");
  json dead_extra = kLivePools;
  dead_extra.push_back({{"tag", "pool-d"}, {"candidateIds", {"r-dead"}}, {"ruleSets", {"pool-b-set"}}});

  enum class Meanwhile { nothing, cancel, stall_loop };
  constexpr int kStallMs = 8000;
  struct Case {
    const char* name;
    json pools;
    std::uint64_t wait_ms;
    Meanwhile meanwhile;
    std::string answer;  // the failure's code, or "" when the update installs
    std::chrono::milliseconds returned_within;  // generous: proves the call came back on its own
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"main pool never verifies", dead_main, 1500, Meanwhile::nothing, "update_timed_out", milliseconds(11500)},
      {"caller cancels a waiting update", dead_main, 30000, Meanwhile::cancel, "cancelled", milliseconds(30000)},
      {"a new optional pool never verifies", dead_extra, 1500, Meanwhile::nothing, "", milliseconds(11500)},
      // The job cannot answer while the loop is held: the caller stops waiting
      // at its deadline plus 2 s, long before the loop is free again.
      {"the connection's loop is held past the wait", dead_extra, 1000, Meanwhile::stall_loop, "update_timed_out",
       milliseconds(kStallMs)},
  };
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t id = c.meanwhile == Meanwhile::cancel ? qc_start_cancellation_new() : 0;
    if (c.meanwhile == Meanwhile::stall_loop) world_->protection().stall_once_ms = kStallMs;
    const auto started = Clock::now();
    std::string text;
    std::thread caller([&] {
      text = update(handle, profile, RoadWorld::smart_pool(c.pools, c.wait_ms), RoadWorld::options(), id);
    });
    if (c.meanwhile == Meanwhile::cancel) {
      // Whether the update has begun or not, it answers "cancelled".
      std::this_thread::sleep_for(milliseconds(500));
      EXPECT_TRUE(qc_start_cancellation_cancel(id));
    }
    caller.join();
    EXPECT_LT(Clock::now() - started, c.returned_within);
    if (id != 0) qc_start_cancellation_release(id);
    if (c.meanwhile == Meanwhile::stall_loop) {
      EXPECT_EQ(text, R"({"error":{"code":"update_timed_out","message":"QuorCore connection update timed out"},)"
                      R"("ok":false})");
      ASSERT_TRUE(eventually([&] { return world_->protection().stalls.load() == 1; }, milliseconds(2 * kStallMs)));
    }

    const json answer = json::parse(text, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << text;
    if (c.answer.empty()) {
      ASSERT_EQ(answer.value("ok", false), true) << text;
      EXPECT_EQ(answer["droppedPools"], json({"pool-d"}));
      EXPECT_EQ(answer["reusedPools"], json({"main", "pool-b"}));
      ++generation;
    } else {
      EXPECT_EQ(answer["error"]["code"], c.answer) << text;
      // A failed pool, when named, is the main pool.
      if (answer["error"].contains("pool")) {
        EXPECT_EQ(answer["error"]["pool"], "main") << text;
      }
    }
    // The connection goes on as it was, or as the installed update made it.
    const json doc = status(handle);
    EXPECT_EQ(doc["phase"], "running");
    EXPECT_EQ(doc["generation"], generation);
    EXPECT_EQ(doc["candidateId"], "r1");
    ASSERT_EQ(doc["pools"].size(), 2u);
    EXPECT_EQ(doc["pools"][0]["candidates"].size(), 1u);
    EXPECT_EQ(world_->http_get("a.test"), "sink");
    EXPECT_EQ(world_->http_get("b.test"), "sink");
  }
  EXPECT_EQ(world_->peer("r-dead").target_count("a.test"), 0u);

  // Stopping the connection ends an update that waits for its verification.
  std::string text;
  auto& dead = world_->peer("r-dead");
  const std::size_t reached = dead.silent_accepts();
  const auto started = Clock::now();
  std::thread caller([&] {
    text = update(handle, profile, RoadWorld::smart_pool(dead_main, 30000), RoadWorld::options());
  });
  // Once the update verifies its new main candidate (the silent server holds its connection), stop.
  EXPECT_TRUE(dead.wait_silent_accept_beyond(reached, std::chrono::seconds(20)))
      << "the update never reached the server";
  EXPECT_TRUE(stop(handle));
  caller.join();
  EXPECT_LT(Clock::now() - started, milliseconds(30000));
  EXPECT_EQ(text, R"({"error":{"code":"runtime_stopping","message":"QuorCore runtime stopped during the update"},)"
                  R"("ok":false})");
}

}  // namespace
}  // namespace qc::road

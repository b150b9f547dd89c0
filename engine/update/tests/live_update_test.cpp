// Live updates of a routed connection whose pools race real candidates: the
// REALITY test server on loopback carrying the egress check to a loopback
// trace service that answers "loc=DE".

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "kit/loop.h"
#include "prepare/pool_members.h"
#include "prepare/pool_planning.h"
#include "prepare/tests/support.h"
#include "tun/pool.h"
#include "update/routed_identity.h"
#include "update/update_connection.h"
#include "vless/tests/e2e_support.h"

namespace qc::update {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using prepare::testing::SilentTcpServer;
using prepare::testing::TraceServer;
using runtime::CandidateStartConfig;
using runtime::PoolStartConfig;

// Both paths come from compile definitions. kRouterPack is the package the initial config loads;
// kPackDir holds the copy with the same bytes and the changed v2 used by the rule-package test.
const std::string kPackDir = QV_UPDATE_PACK_DIR;
const std::string kRouterPack = QV_ROUTER_PACK;

// Serves as the target's identity-to-JSON callback: each identity pool is reduced to a bare
// {"tag": ...} object, which is why every report here shows pools that way.
nlohmann::json tags_of(const runtime::RuntimeIdentity& identity) {
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& pool : identity.pools) tags.push_back({{"tag", pool.tag}});
  return tags;
}

// Tags in the live pools' order, so tests can check the order an install leaves behind.
std::vector<std::string> tags_of(const std::vector<LivePool>& pools) {
  std::vector<std::string> tags;
  for (const auto& pool : pools) tags.push_back(pool.tag);
  return tags;
}

class LiveUpdateTest : public ::testing::Test {
 protected:
  // Every test starts from a fully verified three-pool routed connection. If the REALITY server
  // did not come up, the fixture stops here.
  void SetUp() override {
    ASSERT_TRUE(reality_.ready());
    start(initial_config());
  }
  void TearDown() override {
    // Closes whatever the control holds at the end, so pools installed by an update are closed as
    // well as the initial ones.
    if (control_) close_pools(control_->pools());
  }

  // The id doubles as the suffix of the egress id, so a report's egressId names the candidate that
  // was chosen.
  CandidateStartConfig live(const std::string& id) const {
    const auto port = reality_.port();
    return {id, "egress-" + id, uri(port), "127.0.0.1:" + std::to_string(port), {}, {}};
  }
  // Nothing listens on this port, so this candidate's verification fails.
  CandidateStartConfig dead(const std::string& id) const {
    const auto port = prepare::testing::dead_port();
    return {id, "egress-" + id, uri(port), "127.0.0.1:" + std::to_string(port), {}, {}};
  }
  // Points at a server that never answers, so its verification ends only by a deadline, a
  // cancellation, a stop or a newer update.
  CandidateStartConfig hanging(const std::string& id) const {
    return {id, "egress-" + id, uri(silent_.port()), "127.0.0.1:" + std::to_string(silent_.port()), {}, {}};
  }
  // All three candidate kinds share this URI shape and differ only in port, so whether a candidate
  // verifies depends only on what listens there.
  std::string uri(unsigned short port) const {
    return "vless://" + std::string(vless::testing::kUserId) + "@127.0.0.1:" + std::to_string(port) +
           "?security=reality&flow=xtls-rprx-vision&sni=reality.test&pbk=" + reality_.public_key() +
           "&sid=" + vless::testing::kShortId + "&fp=chrome";
  }

  // Main pool "main" (a), "pa" (b) on the pool-a rule set, "pb" (c) on pool-b.
  runtime::StartConfig initial_config() const {
    runtime::StartConfig config;
    config.endpoint_uri = uri(reality_.port());
    config.server_address = "127.0.0.1:" + std::to_string(reality_.port());
    // The update uses startup_wait_ms for its own deadline. The timed-out case lowers it to 5000,
    // and the startup-wait case sets 50, which is rejected as invalid.
    config.startup_wait_ms = 20000;
    config.timeout = {2000, 5000, 60000};
    config.tun = {1500, 64, 64, 64, 65536, 65536, 256, 256, 30000};
    // The egress check goes to the loopback trace service. Its "de" answer is why reports show
    // exitCountryCode "DE".
    config.verification = runtime::VerificationConfig{"127.0.0.1", trace_.port(), "/cdn-cgi/trace"};
    config.candidates = {live("a"), live("b"), live("c")};
    runtime::RoutingStartConfig routing;
    routing.route_mode = "rule";
    routing.rule_package_path = kRouterPack;
    routing.probe_domains = {"probe.example"};
    // One candidate per pool: a backs the main pool, which has no rule set, while b and c back
    // pools reached through their rule sets.
    routing.pools = {PoolStartConfig{"main", {"a"}, {}, true}, PoolStartConfig{"pa", {"b"}, {"pool-a-set"}, false},
                     PoolStartConfig{"pb", {"c"}, {"pool-b-set"}, false}};
    config.routing = std::move(routing);
    return config;
  }

  void adjust(prepare::CandidatePreparationContext& context) const {
    // Trusting the test server's CA is what lets the REALITY handshakes to loopback succeed. The
    // same hook goes into the target, so updates prepare candidates the same way.
    context.client.reality_trust_anchors = reality::RootStore{false, vless::testing::read_ca(reality_.ca_path())};
  }

  // A routed start as far as updates see it: verified pools, router, DNS
  // engine, routed tunnel, identity slot and routing control.
  void start(const runtime::StartConfig& config) {
    auto loaded = rulepack::load_rule_package(config.routing->rule_package_path);
    ASSERT_TRUE(loaded);
    // The pools are planned against the loaded pack before any candidate is verified.
    auto planned = prepare::plan_routed_pools(config.candidates, config.routing->pools, *loaded->pack);
    ASSERT_TRUE(planned);
    auto context = prepare::CandidatePreparationContext::make(config, loaded->resolvers,
                                                              *runtime::timeout_policy(config), nullptr);
    adjust(context);
    // The same preparation fingerprint is stamped on every live pool, so a later update can tell
    // whether candidate preparation changed.
    const auto preparation = PreparationFingerprint::of(config);
    std::promise<std::vector<LivePool>> verified;
    // Verification runs as a coroutine on the connection loop while the test thread blocks on the
    // promise. The references the lambda captures stay valid because start does not return before
    // get() below yields.
    asio::co_spawn(
        loop_.executor(),
        [&]() -> asio::awaitable<void> {
          auto set = prepare::spawn_pool_verification(std::move(*planned), std::nullopt, context,
                                                      std::chrono::steady_clock::now() + 20s,
                                                      co_await asio::this_coro::executor);
          std::vector<LivePool> pools;
          // next() yields each pool's race as it ends. A pool without an outcome is skipped, which
          // the size check below then reports.
          while (auto next = co_await set.next()) {
            if (*next && (*next)->outcome) pools.push_back(live_pool_of(std::move((*next)->outcome).value(), preparation));
          }
          verified.set_value(std::move(pools));
        },
        asio::detached);
    // Blocks the test thread, not the loop, until all three pools have finished or the 20 s
    // deadline has passed.
    auto pools = verified.get_future().get();
    ASSERT_EQ(pools.size(), 3u);
    // Results arrive in completion order. Sorting by tag gives main, pa, pb, which is also the
    // configuration's order that the gate keeps.
    std::sort(pools.begin(), pools.end(), [](const LivePool& a, const LivePool& b) { return a.tag < b.tag; });
    // The router reaches the main pool by its tag and takes only the other pools from
    // pool_policies.
    auto router = policy::PolicyRouter::create(loaded->pack, 0, "main", pool_policies(pools), config.routing->probe_domains);
    ASSERT_TRUE(router);
    auto dns = dns::DnsEngine::create(*router, loaded->resolvers, 2s, nullptr, false);
    ASSERT_TRUE(dns);
    auto direct = contract::DirectConnector::create(2s, nullptr, false);
    ASSERT_TRUE(direct);
    tun::OutboundMap outbounds;
    // The route table maps every tag, main included, to its pool outbound.
    for (const auto& pool : pools) outbounds.emplace(pool.tag, pool.outbound);
    auto routed = tun::RoutedTun::create(*router, *dns, std::make_shared<const contract::DirectConnector>(*direct),
                                         outbounds);
    ASSERT_TRUE(routed);
    // Generation 0 and no main exit country, matching the control's fresh state. The dereference
    // relies on pool "main" being flagged main, so an identity is found.
    auto identity = std::make_shared<runtime::IdentitySlot>(*routed_identity(*router, pools, std::nullopt, 0));
    // Built with no protector and with protection not required. That is why a config that asks for
    // protection is invalid here.
    control_ = RoutingControl::create({SharedSettings::of(config), *routed, loop_.handle(), loop_.executor(), identity,
                                       nullptr, false, std::move(pools),
                                       LivePackage{loaded->pack, loaded->resolvers, {loaded->digest, loaded->size}}});
  }

  // Every success report echoes handle 7. The stop watch and running flag let a test end an update
  // as stopping, and the adjust hook repeats the CA trust for candidates the update prepares.
  UpdateTarget target() {
    return UpdateTarget{7,
                        control_,
                        stop_.subscribe(),
                        [this] { return running_.load(); },
                        [](const runtime::RuntimeIdentity& identity) { return tags_of(identity); },
                        [this](prepare::CandidatePreparationContext& context) { adjust(context); }};
  }

  JobResult update(runtime::StartConfig config, std::optional<contract::CancellationToken> caller = std::nullopt) {
    return update_with_config(target(), std::move(config), std::move(caller));
  }

  // Reads the control each call, so after an update it returns the installed pool, not the one
  // held before.
  LivePool live_pool(const std::string& tag) const {
    for (const auto& pool : control_->pools())
      if (pool.tag == tag) return pool;
    throw std::runtime_error("no live pool " + tag);
  }

  // Waits (bounded) until an update running on another thread has begun.
  void wait_for_sequence(std::uint64_t sequence) {
    // Polls the sequence under the gate's lock every 5 ms, for about 5 s at most. begin raises the
    // sequence as soon as an update starts, before any verification.
    for (int i = 0; i < 1000; ++i) {
      if (control_->with_gate([](UpdateGate& gate) { return gate.tickets.sequence(); }) >= sequence) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "update did not begin";
  }

  reality_peer::ServerProcess reality_{vless::testing::server_binary(), vless::testing::server_settings()};
  TraceServer trace_{"de"};
  SilentTcpServer silent_;
  kit::Loop loop_{"update-test"};
  kit::WatchSender<bool> stop_{false};
  std::atomic<bool> running_{true};
  SharedRoutingControl control_;
};

TEST_F(LiveUpdateTest, UnchangedInputsReuseEveryPoolAndInstallAtOnce) {
  // Same config: every fingerprint matches, so nothing is verified and the same member objects
  // stay installed and open, yet the generation still goes from 0 to 1.
  const auto before = control_->pools();
  auto result = update(initial_config());
  ASSERT_TRUE(result) << result.error().to_json();
  // exitCountryCode DE comes from candidate a through the trace service. mainExitCountryCode is
  // null because the config sets none.
  EXPECT_EQ(*result,
            R"({"candidateId":"a","closedTcpSessions":0,"closedUdpFlows":0,"droppedPools":[],"egressId":"egress-a",)"
            R"("engine":"quorcore","exitCountryCode":"DE","generation":1,"handle":7,"mainExitCountryCode":null,"ok":true,)"
            R"("pools":[{"tag":"main"},{"tag":"pa"},{"tag":"pb"}],"removedPools":[],"reusedPools":["main","pa","pb"],)"
            R"("routeMode":"rule","rulePackageUpdated":false,"verifiedPools":[]})");
  const auto after = control_->pools();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].members, before[i].members);
    EXPECT_TRUE(after[i].members->is_open());
  }
  EXPECT_EQ(control_->generation(), 1u);
  EXPECT_EQ(control_->identity()->copy().generation, 1u);
}

TEST_F(LiveUpdateTest, AddedChangedRemovedAndDroppedPools) {
  const auto old_pa = live_pool("pa");
  const auto old_pb = live_pool("pb");
  // A connection and a flow leaning on the pool that goes away.
  auto tcp = old_pb.outbound.pool_handle()->connections()->lease(false);
  auto udp = old_pb.outbound.pool_handle()->connections()->lease(true);
  auto config = initial_config();
  // d replaces b in pa, and e backs the new pool ps. x is dead, so the new pool px cannot verify
  // and is dropped without failing the update.
  config.candidates = {live("a"), live("d"), live("e"), dead("x")};
  config.routing->pools = {PoolStartConfig{"main", {"a"}, {}, true},
                           PoolStartConfig{"pa", {"d"}, {"pool-a-set"}, false},
                           PoolStartConfig{"ps", {"e"}, {"streaming"}, false},
                           PoolStartConfig{"px", {"x"}, {"dl"}, false}};
  auto result = update(config);
  ASSERT_TRUE(result) << result.error().to_json();
  auto report = nlohmann::json::parse(*result);
  // main is unchanged and reused; pa changed and ps is new, so both are verified; px failed and is
  // dropped; pb is absent from the config, so it is removed.
  EXPECT_EQ(report["reusedPools"], nlohmann::json({"main"}));
  EXPECT_EQ(report["verifiedPools"], nlohmann::json({"pa", "ps"}));
  EXPECT_EQ(report["droppedPools"], nlohmann::json({"px"}));
  EXPECT_EQ(report["removedPools"], nlohmann::json({"pb"}));
  EXPECT_EQ(report["closedTcpSessions"], 1);
  EXPECT_EQ(report["closedUdpFlows"], 1);
  EXPECT_EQ(report["generation"], 1);

  // Dropping px leaves three pools, in configuration order.
  EXPECT_EQ(tags_of(control_->pools()), (std::vector<std::string>{"main", "pa", "ps"}));
  EXPECT_EQ(live_pool("pa").members->snapshot().active->candidate_id, "d");
  // Replacing pa closes its old members. Removing pb closes its members and interrupts its pool
  // handle, while main keeps running.
  EXPECT_FALSE(old_pa.members->is_open());
  EXPECT_FALSE(old_pb.members->is_open());
  EXPECT_TRUE(old_pb.outbound.pool_handle()->is_interrupted());
  EXPECT_FALSE(live_pool("main").outbound.pool_handle()->is_interrupted());
  // The route table and router now know the new pools.
  const auto router = control_->routed()->policy();
  EXPECT_EQ(router->pool_tags(), (std::vector<std::string>{"main", "pa", "ps"}));
  EXPECT_EQ(control_->identity()->copy().pools.size(), 3u);
}

TEST_F(LiveUpdateTest, FailedUpdatesLeaveTheConnectionAsItWas) {
  struct Case {
    std::string name;
    std::function<void(runtime::StartConfig&)> change;
    std::string answer;
  };
  // An answer starting with a brace is compared as the whole document; any other answer is
  // compared with the failure code alone.
  const std::vector<Case> cases = {
      {"mtu", [](auto& c) { c.tun.mtu = 1400; },
       R"({"error":{"code":"restart_required","message":"This change needs a new QuorCore connection","restartReason":"tunnel_settings"},"ok":false})"},
      {"connect time-out", [](auto& c) { c.timeout.connect_ms = 3000; }, "restart_required"},
      {"virtual DNS peer", [](auto& c) { c.virtual_dns_peer = "10.0.0.53"; }, "restart_required"},
      {"no routing", [](auto& c) { c.routing.reset(); }, "invalid_configuration"},
      {"startup wait", [](auto& c) { c.startup_wait_ms = 50; }, "invalid_configuration"},
      {"protection without protector", [](auto& c) { c.require_socket_protection = true; }, "invalid_configuration"},
      {"missing package", [](auto& c) { c.routing->rule_package_path = "/nonexistent/pack.qvr"; },
       "invalid_configuration"},
      {"default pool without candidates", [](auto& c) { c.routing->pools[0].candidate_ids = {"nobody"}; },
       "unsupported_profile"},
      {"changed pool fails",
       [this](auto& c) {
         // Unlike a new pool, which is dropped, a changed pool that fails verification fails the
         // whole update and names the pool.
         c.candidates.push_back(dead("x"));
         c.routing->pools[1].candidate_ids = {"x"};
       },
       R"({"error":{"code":"connection_failed","message":"QuorCore could not verify the updated endpoints","pool":"pa"},"ok":false})"},
      // The pool's race ends a tenth of the wait (500 ms at most) before the
      // update's own end: a short wait leaves a margin a loaded machine
      // overruns, and then the update's end answers, naming no pool.
      {"changed pool times out",
       [this](auto& c) {
         c.startup_wait_ms = 5000;
         c.candidates.push_back(hanging("h"));
         c.routing->pools[1].candidate_ids = {"h"};
       },
       R"({"error":{"code":"update_timed_out","message":"QuorCore connection update timed out","pool":"pa"},"ok":false})"},
      {"main exit country", [](auto& c) { c.routing->main_exit_country_code = "US"; },
       R"({"error":{"code":"exit_country_mismatch","message":"QuorCore found no endpoint exiting in the selected country","pool":"main"},"ok":false})"},
  };
  // Taken once: after every failed case, the same member objects must still be installed and open.
  const auto before = control_->pools();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = initial_config();
    c.change(config);
    auto result = update(config);
    ASSERT_FALSE(result);
    const auto text = result.error().to_json();
    if (c.answer.front() == '{') {
      EXPECT_EQ(text, c.answer);
    } else {
      EXPECT_EQ(failure_code(result.error().kind), c.answer);
    }
    const auto after = control_->pools();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].members, before[i].members);
      EXPECT_TRUE(after[i].members->is_open());
    }
    // A failure leaves both the control's generation and the identity's generation at 0.
    EXPECT_EQ(control_->generation(), 0u);
    EXPECT_EQ(control_->identity()->copy().generation, 0u);
  }
}

TEST_F(LiveUpdateTest, WhatDecidesReverification) {
  // The handshake time-out shapes every candidate: every pool is verified again.
  auto handshake = initial_config();
  // The handshake time-out is part of the preparation fingerprint, so no pool fingerprint matches
  // and all three pools are verified.
  handshake.timeout.handshake_ms = 6000;
  auto result = update(handshake);
  ASSERT_TRUE(result) << result.error().to_json();
  EXPECT_EQ(nlohmann::json::parse(*result)["verifiedPools"], nlohmann::json({"main", "pa", "pb"}));

  // A main exit country touches the default pool only.
  auto country = handshake;
  country.routing->main_exit_country_code = "DE";
  result = update(country);
  ASSERT_TRUE(result) << result.error().to_json();
  auto report = nlohmann::json::parse(*result);
  EXPECT_EQ(report["verifiedPools"], nlohmann::json({"main"}));
  EXPECT_EQ(report["reusedPools"], nlohmann::json({"pa", "pb"}));
  EXPECT_EQ(report["mainExitCountryCode"], "DE");
  // Two successful installs: generation 0 becomes 1, then 2.
  EXPECT_EQ(report["generation"], 2);
}

TEST_F(LiveUpdateTest, RulePackageIsReloadedOnlyWhenItsBytesChange) {
  const auto original = control_->package();
  auto copy = initial_config();
  // This file has the same bytes as the original at a different path, so the installed pack object
  // is kept.
  copy.routing->rule_package_path = kPackDir + "/router-copy.qvr";
  auto result = update(copy);
  ASSERT_TRUE(result) << result.error().to_json();
  EXPECT_EQ(nlohmann::json::parse(*result)["rulePackageUpdated"], false);
  EXPECT_EQ(control_->package().pack, original.pack);

  auto changed = initial_config();
  // v2 has different bytes, so the new pack goes into the router and DNS. The pools are still
  // reused because a pool's fingerprint takes no input from the pack.
  changed.routing->rule_package_path = kPackDir + "/router-v2.qvr";
  result = update(changed);
  ASSERT_TRUE(result) << result.error().to_json();
  auto report = nlohmann::json::parse(*result);
  EXPECT_EQ(report["rulePackageUpdated"], true);
  EXPECT_EQ(report["reusedPools"], nlohmann::json({"main", "pa", "pb"}));
  EXPECT_NE(control_->package().pack, original.pack);
  EXPECT_EQ(control_->routed()->policy()->rule_pack(), control_->package().pack);
  const auto resolvers = control_->routed()->dns()->local_resolvers();
  ASSERT_EQ(resolvers.size(), 2u);
  EXPECT_EQ(resolvers[0].address().to_string(), "127.0.0.2");
}

TEST_F(LiveUpdateTest, NewerUpdateSupersedesOneStillVerifying) {
  auto slow = initial_config();
  // The hanging candidate keeps pa's race open, so this update stays in verification.
  slow.candidates.push_back(hanging("h"));
  slow.routing->pools[1].candidate_ids = {"h"};
  std::optional<JobResult> first;
  // The older update runs on its own thread. wait_for_sequence(1) makes sure its begin happened
  // before the newer one starts.
  std::thread older([&] { first.emplace(update(slow)); });
  wait_for_sequence(1);
  // The newer update reuses every pool and installs. Its begin superseded the older ticket, so the
  // older one ends as superseded.
  auto newer = update(initial_config());
  older.join();
  ASSERT_TRUE(newer) << newer.error().to_json();
  EXPECT_EQ(nlohmann::json::parse(*newer)["generation"], 1);
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().kind, UpdateFailureKind::superseded);
  EXPECT_EQ(control_->generation(), 1u);
  // Only the newer update installed: generation is 1 and pa still races b.
  EXPECT_EQ(live_pool("pa").members->snapshot().active->candidate_id, "b");
}

TEST_F(LiveUpdateTest, CancellationAndStopEndAnUpdateThatVerifies) {
  struct Case {
    std::string name;
    std::function<void(contract::CancellationToken&)> interrupt;
    UpdateFailureKind answer;
  };
  const std::vector<Case> cases = {
      {"caller cancels", [](auto& token) { token.cancel(); }, UpdateFailureKind::cancelled},
      {"connection stops", [this](auto&) { stop_.send(true); }, UpdateFailureKind::runtime_stopping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow = initial_config();
    slow.candidates.push_back(hanging("h"));
    slow.routing->pools[1].candidate_ids = {"h"};
    contract::CancellationToken token;
    // Read afresh each case because the first case's begin already raised the sequence, so the
    // second case waits for the sequence after that.
    const auto sequence = control_->with_gate([](UpdateGate& gate) { return gate.tickets.sequence(); });
    std::optional<JobResult> result;
    std::thread caller([&] { result.emplace(update(slow, token)); });
    wait_for_sequence(sequence + 1);
    c.interrupt(token);
    caller.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().kind, c.answer);
    EXPECT_EQ(control_->generation(), 0u);
  }
  // A caller token cancelled before an update that verifies nothing.
  stop_.send(false);
  contract::CancellationToken cancelled;
  cancelled.cancel();
  auto result = update(initial_config(), cancelled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpdateFailureKind::cancelled);
}

}  // namespace
}  // namespace qc::update

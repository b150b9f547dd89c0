#include "policy/policy_router.h"

#include <gtest/gtest.h>

#include "rulepack/tests/test_files.h"

namespace qc::policy {
namespace {

using boost::asio::ip::make_address;

SharedRulePack load(const std::string& name) {
  auto pack = rulepack::RulePack::from_bytes(rulepack::test::fixture(name));
  EXPECT_TRUE(pack) << name;
  return pack ? *pack : nullptr;
}

const std::vector<PoolPolicy> kPools = {
    {"pool-a", {"pool-a-set", "acl-ai"}},
    {"pool-b", {"pool-b-set", "unknown-set"}},
    {"ghost", {"nope"}},  // no known rule set: dropped without error
};
const std::vector<std::string> kProbes = {"Probe.Example.", " probe.example ", "probeblock.example"};

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    pack = load("router");
    auto built = PolicyRouter::create(pack, 0, "main", kPools, kProbes);
    ASSERT_TRUE(built);
    router = *built;
  }
  PolicyDecision route(const char* domain, const char* address, std::uint16_t port = 443, bool udp = false) const {
    std::optional<std::string_view> name;
    if (domain) name = domain;
    return router->route(name, make_address(address), port, udp);
  }
  SharedRulePack pack;
  SharedPolicyRouter router;
};

const auto kDirect = PolicyDecision::direct();
const auto kBlock = PolicyDecision::block();
PolicyDecision proxy(const char* tag) { return PolicyDecision::proxy(tag); }

TEST_F(Router, Build) {
  EXPECT_EQ(router->pool_tags(), (std::vector<std::string>{"main", "pool-a", "pool-b"}));
  EXPECT_EQ(router->ai_tag(), "pool-a");
  EXPECT_EQ(router->probe_domains(), (std::vector<std::string>{"probe.example", "probeblock.example"}));
  EXPECT_EQ(router->debug_string(),
            "PolicyRouter { route_mode: Rule, main_tag: \"main\", pool_count: 2, probe_domain_count: 2, .. }");
  // The main tag may also be a pool's tag; it is then listed twice.
  auto twice = router->with_pools("pool-a", kPools, kProbes);
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)->pool_tags(), (std::vector<std::string>{"pool-a", "pool-a", "pool-b"}));
  // Without a pool carrying acl-ai, AI names go to the main pool.
  auto no_ai = router->with_pools("main", {{"pool-b", {"pool-b-set"}}, {"ai", {"unknown"}}}, kProbes);
  ASSERT_TRUE(no_ai);
  EXPECT_EQ((*no_ai)->ai_tag(), "main");
  EXPECT_EQ((*no_ai)->route("chat.openai.com", make_address("1.2.3.4"), 443, false), proxy("main"));
}

TEST_F(Router, BuildRefusals) {
  const PolicyError invalid = PolicyError::invalid_config();
  EXPECT_EQ(PolicyRouter::create(pack, 0, "bad tag", kPools, kProbes).error(), invalid);
  EXPECT_EQ(PolicyRouter::create(pack, 0, std::string(129, 'a'), kPools, kProbes).error(), invalid);
  EXPECT_EQ(PolicyRouter::create(pack, 0, "main", {{"", {"ads"}}}, kProbes).error(), invalid);
  EXPECT_EQ(PolicyRouter::create(pack, 0, "main", kPools, {}).error(), invalid);
  EXPECT_EQ(PolicyRouter::create(pack, 0, "main", kPools, {" .. "}).error(), invalid);
  EXPECT_EQ(PolicyRouter::create(pack, 0, "main", kPools, {"b\xC3\xBC" "cher.de"}).error(), invalid);
  EXPECT_EQ(PolicyRouter::create(pack, 0, "main", kPools, {std::string(254, 'a')}).error(), invalid);
  EXPECT_TRUE(PolicyRouter::create(pack, 0, "main", kPools, {std::string(253, 'a')}));
  EXPECT_EQ(invalid.message(), "routing policy configuration is invalid");
  EXPECT_EQ(invalid.code(), 7);

  auto unknown = load("unknown-rule-set-in-routing");
  auto refused = PolicyRouter::create(unknown, 0, "main", kPools, kProbes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PolicyError::wrap(rulepack::RulePackError::UnknownRuleSet));
  EXPECT_EQ(refused.error().code(), 5);
  EXPECT_EQ(refused.error().message(), "rule package references an unknown rule set");
  EXPECT_FALSE(validate_rule_pack(*unknown));
  EXPECT_TRUE(validate_rule_pack(*pack));
}

TEST_F(Router, RouteTable) {
  struct Case {
    const char* domain;
    const char* address;
    std::uint16_t port;
    bool udp;
    PolicyDecision rule_mode;
    PolicyDecision global_mode;
  };
  const std::vector<Case> cases = {
      // A fake address whose name is gone (or that came without one) is blocked.
      {nullptr, "198.18.0.5", 443, false, kBlock, kBlock},
      {"  ", "198.19.255.254", 443, false, kBlock, kBlock},
      {"...", "198.18.0.5", 443, false, kBlock, kBlock},
      // Control suffixes go direct before any rule, even a block rule.
      {"api.CONTROL.example", "203.0.113.9", 443, false, kDirect, kDirect},
      // Block rules: domain suffix, keyword, regex, IP (also inside private ranges).
      {"x.ads.example", "1.2.3.4", 443, false, kBlock, kBlock},
      {"adserver.foo", "1.2.3.4", 443, false, kBlock, kBlock},
      {"tracker12.foo", "1.2.3.4", 443, false, kBlock, kBlock},
      {nullptr, "203.0.113.1", 443, false, kBlock, kBlock},
      {"ok.example", "203.0.113.1", 443, false, kBlock, kBlock},
      {nullptr, "192.168.50.1", 443, false, kBlock, kBlock},
      {"lanblock.example", "198.18.0.7", 443, false, kBlock, kBlock},
      // Probe domains go to the main pool even when a pool's sets match; a block rule still wins.
      {"probe.example", "198.18.0.7", 443, false, proxy("main"), proxy("main")},
      {"probeblock.example", "198.18.0.7", 443, false, kBlock, kBlock},
      // AI names go to the pool carrying acl-ai.
      {"chat.openai.com", "198.18.0.8", 443, false, proxy("pool-a"), proxy("pool-a")},
      // Local rules are direct in both modes.
      {"x.lan.example", "198.18.0.9", 443, false, kDirect, kDirect},
      {nullptr, "93.184.216.34", 443, false, kDirect, kDirect},
      // IPv6 without a rule: only loopback, multicast, unique-local and link-local go direct.
      {nullptr, "2001:4860::1", 443, false, kBlock, kBlock},
      {nullptr, "::1", 443, false, kDirect, kDirect},
      {nullptr, "fe80::1", 443, false, kDirect, kDirect},
      {nullptr, "fd00::1", 443, false, kDirect, kDirect},
      {nullptr, "ff02::1", 443, false, kDirect, kDirect},
      {nullptr, "::ffff:10.0.0.1", 443, false, kBlock, kBlock},
      {nullptr, "2001:db8:1::5", 443, false, kBlock, kBlock},  // IPv6 never reaches the pools
      // Private IPv4 ranges go direct when not fake.
      {nullptr, "100.127.255.255", 443, false, kDirect, kDirect},
      {nullptr, "100.128.0.1", 443, false, proxy("main"), proxy("main")},
      {nullptr, "172.32.0.1", 443, false, proxy("main"), proxy("main")},
      {nullptr, "255.255.255.255", 443, true, kDirect, kDirect},
      {nullptr, "224.0.0.251", 5353, true, kDirect, kDirect},
      {"unknown.example", "192.168.1.1", 443, false, kDirect, kDirect},
      // A fake address with its name is classified by the name only.
      {"unknown.example", "198.18.0.10", 443, false, proxy("main"), proxy("main")},
      {"ok.example", "198.18.0.11", 443, false, proxy("main"), proxy("main")},
      // Pools, first match in order.
      {"x.pa.example", "198.18.0.12", 443, false, proxy("pool-a"), proxy("pool-a")},
      {"x.pb.example", "198.18.0.13", 443, false, proxy("pool-b"), proxy("pool-b")},
      {nullptr, "198.51.100.7", 443, false, proxy("pool-b"), proxy("pool-b")},
      // Direct rules and suffixes follow the route mode.
      {"x.cn.example", "198.18.0.14", 443, false, kDirect, proxy("main")},
      {nullptr, "8.8.8.8", 53, true, kDirect, proxy("main")},
      {"a.direct-suffix.example", "198.18.0.15", 443, false, kDirect, proxy("main")},
      // The download, streaming and proxy categories change nothing here.
      {"x.dl.example", "198.18.0.16", 443, false, proxy("main"), proxy("main")},
      {"x.stream.example", "198.18.0.16", 443, false, proxy("main"), proxy("main")},
      // The video service's QUIC is blocked; TCP and other ports go to the main pool.
      {"r1.googlevideo.com", "198.18.0.17", 443, true, kBlock, kBlock},
      {"r1.googlevideo.com", "198.18.0.17", 443, false, proxy("main"), proxy("main")},
      {"r1.googlevideo.com", "198.18.0.17", 80, true, proxy("main"), proxy("main")},
      {"x.direct.youtube.com", "198.18.0.18", 443, true, kDirect, proxy("main")},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.domain ? c.domain : "-") + " " + c.address;
    router->set_route_mode(RouteMode::Rule);
    EXPECT_EQ(route(c.domain, c.address, c.port, c.udp), c.rule_mode) << label << " (rule)";
    router->set_route_mode(RouteMode::Global);
    EXPECT_EQ(route(c.domain, c.address, c.port, c.udp), c.global_mode) << label << " (global)";
  }
}

TEST_F(Router, DnsActionTable) {
  struct Case {
    const char* name;
    bool default_fake;
    bool fake;
  };
  const std::vector<Case> cases = {
      {"x.control.example", true, false},
      {"BYPASS.example.", true, false},   // exact bypass entry, normalised
      {"sub.bypass.example", true, true}, // the exact list does not match parents
      {"a.bypass-suffix.example", true, false},
      {"x.lan.example", true, false},
      {"lanblock.example", true, false},  // local wins before anything else
      {"probe.example", true, true},
      {"chat.openai.com", true, true},
      {"x.pa.example", false, true},
      {"x.dnsdirect.example", true, false},
      {"a.direct-suffix.example", true, false},
      {"random.example", true, true},
      {"random.example", false, false},
      {"x.dl.example", false, true},
      {"x.dnsproxy.example", false, true},
      {"x.cn.example", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(router->dns_action(c.name, c.default_fake), c.fake) << c.name;
}

TEST_F(Router, RouteModeCellIsShared) {
  auto updated = router->with_package(load("router"), "main", kPools, kProbes);
  ASSERT_TRUE(updated);
  auto repooled = (*updated)->with_pools("main", {}, kProbes);
  ASSERT_TRUE(repooled);
  EXPECT_EQ((*repooled)->route_mode(), RouteMode::Rule);
  (*repooled)->set_route_mode(RouteMode::Global);
  EXPECT_EQ(router->route_mode(), RouteMode::Global);
  EXPECT_EQ(route("x.cn.example", "198.18.0.14"), proxy("main"));
  auto other = PolicyRouter::create(pack, 7, "main", kPools, kProbes);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->route_mode(), RouteMode::Global) << "any non-zero byte is global";
  router->set_route_mode(RouteMode::Rule);
  EXPECT_EQ((*other)->route_mode(), RouteMode::Global) << "a new router has its own cell";
}

}  // namespace
}  // namespace qc::policy

/*
 * Tests profile_start_config, which turns a profile text, an optional smart pool document and an
 * optional options document into a StartConfig and a matching plan. The fixture owns a 64-byte
 * rule package file that every options() document names. three_candidates gives a profile of two
 * vless candidates and one hy2 candidate. config_of and error_of record the expected outcome and
 * still return a value on the other outcome, so a failed expectation does not cut a test short.
 * Cases cover candidate dropping, main-candidate and pool choice, tunnel addressing, engine
 * setting ranges, option refusals and which input fails first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/profile_start_config.h"
#include "runtime/smart_pool.h"
#include "runtime/tests/plan_fixture.h"

namespace qc::runtime {
namespace {

using namespace qc::runtime::testing;
using nlohmann::json;

class ProfileStartConfig : public ::testing::Test {
 protected:
  // 64 bytes is above the smallest accepted package size, which the option refusal test places at
  // 40 bytes.
  TempFile rules_{64};

  std::string options(json extra = json::object()) const { return options_json(rules_.path(), std::move(extra)); }

  // Ids c1 to c3 with egresses e1 to e3. c1 and c2 take the default port 443, and c3 sets port
  // 8443.
  static std::string three_candidates() {
    return candidate("c1", "e1", vless_uri("one.example")) + candidate("c2", "e2", vless_uri("two.example")) +
           candidate("c3", "e3", hy2_uri("three.example:8443"));
  }

  // On failure it returns a default StartConfig, so the test can continue after the recorded
  // failure.
  static StartConfig config_of(Expected<ProfileStart, StartError> result) {
    EXPECT_TRUE(result.has_value());
    return result ? result->config : StartConfig{};
  }
  // Always passes the fixture's options, so a routing section is built.
  StartConfig with_pool(const json& smart_pool) const {
    return config_of(profile_start_config(three_candidates(), smart_pool.dump(), options(), false));
  }
  // StartError::internal stands in for an unexpected success, and no refusal case expects that
  // value.
  static StartError error_of(Expected<ProfileStart, StartError> result) {
    EXPECT_FALSE(result.has_value());
    return result ? StartError::internal : result.error();
  }
};

TEST_F(ProfileStartConfig, UnusableCandidatesAreDroppedSilently) {
  // A relay marker applies to the URI on the following line. The candidate with a malformed uuid,
  // the pairs that mix hy2 with vless, and the relay carrying sid=zz are all dropped. Candidate r,
  // a vless endpoint behind a vless relay with a bracketed IPv6 address and port, is kept, which
  // leaves four candidates.
  std::string profile = candidate("bad", "e0", "vless://not-a-uuid@host?security=reality") + three_candidates() +
                        "#quorvelin-relay=" + vless_uri("relay.example") + "\n" + hy2_uri("hy-relayed.example") +
                        "\n#quorvelin-relay=" + hy2_uri("relay.example") + "\n" + vless_uri("vl-relayed.example") +
                        "\n#quorvelin-relay=" + vless_uri("relay.example", "&sid=zz") + "\n" +
                        vless_uri("broken-relay.example") + "\n#quorvelin-candidate=r\n#quorvelin-relay=" +
                        vless_uri("[2001:db8::7]:8443") + "\n" + vless_uri("behind.example");
  // No smart pool and no options are given; the final true asks for socket protection, which the
  // config carries as require_socket_protection.
  auto config = config_of(profile_start_config(profile, std::nullopt, std::nullopt, true));
  ASSERT_EQ(config.candidates.size(), 4u);
  EXPECT_EQ(config.candidate_id, "c1");
  EXPECT_EQ(config.server_address, "one.example:443");
  EXPECT_EQ(config.candidates[2].server_address, "three.example:8443");
  EXPECT_EQ(config.candidates[3].candidate_id, "r");
  // The relay address keeps its brackets and port, and the relay URI is stored unchanged.
  EXPECT_EQ(config.candidates[3].relay_server_address, "[2001:db8::7]:8443");
  EXPECT_EQ(config.candidates[3].relay_endpoint_uri, vless_uri("[2001:db8::7]:8443"));
  EXPECT_TRUE(config.require_socket_protection);
  EXPECT_FALSE(config.routing);  // no options, whatever the smart pool says
}

TEST_F(ProfileStartConfig, MainCandidateIds) {
  // An id missing from the profile, like zz, is skipped when choosing a candidate but is kept as
  // given in the first routing pool.
  auto third = profile_start_config(three_candidates(), "", options({{"mainCandidateIds", {"zz", "c3"}}}), false);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->config.candidate_id, "c3");
  EXPECT_EQ(third->plan.egress_id, "e3");
  EXPECT_EQ(third->plan.endpoint.protocol, "hysteria2");
  EXPECT_EQ(third->config.routing->pools[0].candidate_ids, (std::vector<std::string>{"zz", "c3"}));

  // When no listed id matches a candidate, the start fails as unsupported_profile instead of
  // falling back to c1.
  EXPECT_EQ(error_of(profile_start_config(three_candidates(), "", options({{"mainCandidateIds", {"zz"}}}), false)),
            StartError::unsupported_profile);
  // An empty list, a repeated id and an id containing a space are configuration errors, not
  // entries that get skipped.
  for (json bad : {json::array(), json({"c1", "c1"}), json({"bad id"})}) {
    EXPECT_EQ(error_of(profile_start_config(three_candidates(), "", options({{"mainCandidateIds", bad}}), false)),
              StartError::invalid_configuration)
        << bad;
  }
}

TEST_F(ProfileStartConfig, DefaultPoolFromSelectorTag) {
  // With options but no pools, one default pool named by selectorTag holds every candidate in
  // profile order and has no rule sets.
  auto config = with_pool({{"selectorTag", "auto-pool"}});
  ASSERT_TRUE(config.routing);
  ASSERT_EQ(config.routing->pools.size(), 1u);
  const auto& pool = config.routing->pools[0];
  EXPECT_EQ(pool.tag, "auto-pool");
  EXPECT_TRUE(pool.is_default);
  EXPECT_TRUE(pool.rule_sets.empty());
  EXPECT_EQ(pool.candidate_ids, (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(config.routing->route_mode, "rule");
  EXPECT_EQ(config.routing->rule_package_path, rules_.path());
}

TEST_F(ProfileStartConfig, SmartPoolPools) {
  // Pool ids are kept as listed even when no candidate has them, like unknown.
  json pools = {{{"tag", "ai"}, {"candidateIds", {"c2", "unknown"}}, {"ruleSets", {"geosite-ai"}}},
                {{"tag", "main"}, {"candidateIds", {"c3"}}, {"default", true}}};
  auto config = with_pool({{"pools", pools}});
  ASSERT_EQ(config.routing->pools.size(), 2u);
  EXPECT_EQ(config.routing->pools[0].candidate_ids, (std::vector<std::string>{"c2", "unknown"}));
  EXPECT_EQ(config.routing->pools[0].rule_sets, std::vector<std::string>{"geosite-ai"});
  EXPECT_TRUE(config.routing->pools[1].is_default);
  EXPECT_EQ(config.candidate_id, "c1");  // the main candidate does not follow the default pool

  // A default pool whose ids match no candidate makes the start fail as unsupported_profile.
  json unusable_default = {{{"tag", "main"}, {"candidateIds", {"nobody"}}, {"default", true}}};
  EXPECT_EQ(error_of(profile_start_config(three_candidates(), json{{"pools", unusable_default}}.dump(), options(), false)),
            StartError::unsupported_profile);
}

TEST_F(ProfileStartConfig, TunnelAddressAndPeer) {
  struct Case {
    json tun;
    std::string address;
    int prefix;
    std::string peer;
  };
  const Case cases[] = {
      {json::object(), "172.19.0.1", 30, "172.19.0.2"},
      {{{"ipv4Address", "192.168.1.0"}, {"ipv4Prefix", 24}}, "172.19.0.1", 24, "172.19.0.2"},
      {{{"ipv4Address", "192.168.1.255"}, {"ipv4Prefix", 24}}, "172.19.0.1", 24, "172.19.0.2"},
      {{{"ipv4Address", "100.64.0.1"}}, "172.19.0.1", 30, "172.19.0.2"},
      {{{"ipv4Address", "tunnel"}}, "172.19.0.1", 30, "172.19.0.2"},
      {{{"ipv4Address", "10.0.0.2"}, {"ipv4Prefix", 24}}, "10.0.0.2", 24, "10.0.0.1"},
      {{{"ipv4Address", "10.0.0.1"}, {"ipv4Prefix", 24}}, "10.0.0.1", 24, "10.0.0.2"},
      {{{"ipv4Address", "172.31.255.254"}, {"ipv4Prefix", "31"}}, "172.31.255.254", 30, "172.31.255.253"},
      {{{"ipv4Address", "172.32.0.1"}}, "172.19.0.1", 30, "172.19.0.2"},
      {{{"ipv4Address", "192.168.7.9"}, {"ipv4Prefix", 23}}, "192.168.7.9", 30, "192.168.7.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tun.dump());
    // No options are passed, so only the smart pool's tun handling is under test.
    auto result = profile_start_config(three_candidates(), json{{"quorCore", {{"tun", c.tun}}}}.dump(), std::nullopt, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->plan.tun.ipv4_address, c.address);
    EXPECT_EQ(result->plan.tun.ipv4_prefix, c.prefix);
    EXPECT_EQ(result->plan.tun.dns_servers, std::vector<std::string>{c.peer});
    EXPECT_EQ(result->config.virtual_dns_peer, c.peer);
  }
}

TEST_F(ProfileStartConfig, EngineSettingsTakeRangeOrDefault) {
  // With an empty smart pool, every engine setting takes its default, and the result passes
  // validate_start_config.
  auto defaults = with_pool(json::object());
  EXPECT_EQ(defaults.receive_bandwidth_bps, 0u);
  EXPECT_EQ(defaults.initial_padding_bytes, 256u);
  EXPECT_EQ(defaults.startup_wait_ms, 15000u);
  EXPECT_EQ(defaults.candidate_settle_ms, 2000u);
  EXPECT_EQ(defaults.timeout, (TimeoutConfig{5000, 5000, 300000}));
  EXPECT_EQ(defaults.reality_client_version, (std::array<std::uint8_t, 3>{26, 3, 27}));
  EXPECT_EQ(defaults.bootstrap_dns_servers, default_bootstrap_dns_servers());
  EXPECT_TRUE(defaults.network_change.enabled);
  EXPECT_EQ(defaults.network_change.settle_delay, std::chrono::milliseconds(1000));
  EXPECT_TRUE(validate_start_config(defaults, false).has_value());

  // Each value sits at or just past a bound. Receive bandwidth 10^10, startupWaitMs 100, connectMs
  // 60000 and idleMs 1800000 are kept. initialPaddingBytes 16385, candidateSettleMs 15001,
  // handshakeMs 99 and settleMs 10001 fall back to their defaults.
  auto edges = with_pool({{"quorCore",
                           {{"receiveBandwidthBps", 10000000000},
                            {"initialPaddingBytes", 16385},
                            {"startupWaitMs", 100},
                            {"candidateSettleMs", 15001},
                            {"timeout", {{"connectMs", 60000}, {"handshakeMs", 99}, {"idleMs", 1800000}}},
                            {"tun", {{"tcpReceiveBufferBytes", 131072}, {"tcpSendBufferBytes", 131072}, {"dnsServers", {"dns.example", "9.9.9.9"}}}},
                            {"networkChange", {{"enabled", false}, {"settleMs", 10001}}}}}});
  EXPECT_EQ(edges.receive_bandwidth_bps, 10000000000u);
  EXPECT_EQ(edges.initial_padding_bytes, 256u);
  EXPECT_EQ(edges.startup_wait_ms, 100u);
  EXPECT_EQ(edges.candidate_settle_ms, 2000u);
  EXPECT_EQ(edges.timeout, (TimeoutConfig{60000, 5000, 1800000}));
  EXPECT_EQ(edges.tun.max_tcp_sessions, 48u);
  EXPECT_EQ(edges.bootstrap_dns_servers, std::vector<std::string>{"9.9.9.9"});
  EXPECT_FALSE(edges.network_change.enabled);
  EXPECT_EQ(edges.network_change.settle_delay, std::chrono::milliseconds(1000));
}

TEST_F(ProfileStartConfig, RealityClientVersion) {
  struct Case {
    json text;
    std::array<std::uint8_t, 3> version;
  };
  // A version must be exactly three dot-separated numbers, each from 0 to 255. Surrounding spaces,
  // a leading + and leading zeros are accepted; any other form gives the default 26.3.27.
  const Case cases[] = {
      {"1.8.24", {1, 8, 24}},       {" +1.+8.0 ", {1, 8, 0}},  {"1.8", {26, 3, 27}},
      {"1.8.24.1", {26, 3, 27}},    {"1.8.256", {26, 3, 27}},  {"a.b.c", {26, 3, 27}},
      {"1..24", {26, 3, 27}},       {"1.8.-2", {26, 3, 27}},   {"255.255.255", {255, 255, 255}},
      {"1.8.0000000000024", {1, 8, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.dump());
    EXPECT_EQ(with_pool({{"quorCore", {{"realityClientVersion", c.text}}}}).reality_client_version, c.version);
  }
}

TEST_F(ProfileStartConfig, VerificationTargetAndProbeDomains) {
  struct Case {
    json verification;
    VerificationConfig expected;
  };
  // Refused values here are a path with a space, a path without a leading slash, a 513-byte path,
  // port 0 and a host with a space, and each such row yields the default target. A 512-byte path
  // and a bracketed IPv6 host are accepted.
  const Case cases[] = {
      {{{"path", "/trace"}, {"port", 8080}, {"host", "Trace.Example"}}, {"Trace.Example", 8080, "/trace"}},
      {{{"path", "/with space"}, {"port", 0}}, {"www.cloudflare.com", 80, "/cdn-cgi/trace"}},
      {{{"path", "trace"}, {"host", "bad host"}}, {"www.cloudflare.com", 80, "/cdn-cgi/trace"}},
      {{{"path", "/" + std::string(512, 'a')}}, {"www.cloudflare.com", 80, "/cdn-cgi/trace"}},
      {{{"path", "/" + std::string(511, 'a')}, {"host", "[2001:db8::1]"}}, {"[2001:db8::1]", 80, "/" + std::string(511, 'a')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verification.dump());
    EXPECT_EQ(with_pool({{"quorCore", {{"verification", c.verification}}}}).verification, c.expected);
  }

  // Probe domains are the hosts of the probeUrls that have a scheme, lowercased, deduplicated and
  // sorted, together with the verification host; no-scheme.example is dropped.
  auto config = with_pool({{"probeUrls", {"https://B.example/x", "https://a.example", "https://b.example/y",
                                          "http://trace.example/", "no-scheme.example"}},
                           {"quorCore", {{"verification", {{"host", "trace.example"}}}}}});
  EXPECT_EQ(config.routing->probe_domains, (std::vector<std::string>{"a.example", "b.example", "trace.example"}));
  // Without probeUrls, the list holds only the default verification host.
  EXPECT_EQ(with_pool(json::object()).routing->probe_domains, std::vector<std::string>{"www.cloudflare.com"});
}

TEST_F(ProfileStartConfig, ReselectAndPlanSummary) {
  // tickMs 4999 and degradePercent 1001 fall back to their defaults. windowMs and
  // maxSwitchesPerHour sit on their upper bounds and are kept. The unknown extraScope becomes
  // egress.
  json reselect = {{"enabled", true}, {"mainScope", "country"}, {"extraScope", "nonsense"},
                   {"tickMs", 4999}, {"windowMs", 600000}, {"maxSwitchesPerHour", 6}, {"degradePercent", 1001}};
  auto result = profile_start_config(three_candidates(), json{{"reselect", reselect}}.dump(), std::nullopt, false);
  ASSERT_TRUE(result.has_value());
  const auto& settings = result->config.reselect;
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.main_scope, ReselectScope::country);
  EXPECT_EQ(settings.extra_scope, ReselectScope::egress);
  EXPECT_EQ(settings.parameters.tick_ms, 15000u);
  EXPECT_EQ(settings.parameters.window_ms, 600000u);
  EXPECT_EQ(settings.parameters.max_switches_per_hour, 6u);
  EXPECT_EQ(settings.parameters.degrade_percent, 180u);
  // The plan must carry the same reselect settings as the config.
  EXPECT_EQ(result->plan.reselect, settings);
}

TEST_F(ProfileStartConfig, OptionsRefusals) {
  // A 39-byte rule package is refused and a 40-byte one is accepted.
  TempFile short_file(39);
  TempFile smallest(40);
  std::string long_path = "/" + std::string(4096, 'a');
  struct Case {
    std::string options;
    bool accepted;
  };
  // Spaces are inserted before the closing brace until the document is exactly 16384 bytes, which
  // is still accepted; one more byte is refused.
  std::string padded = options();
  padded.insert(padded.size() - 1, std::string(16384 - padded.size(), ' '));
  // Also refused are empty text, relative, over-long or missing paths, routeMode in the wrong
  // case, a three-letter country code and an unknown key. A two-letter code with spaces around it
  // is accepted.
  const Case cases[] = {
      {options(), true},
      {padded, true},
      {padded + " ", false},
      {"", false},
      {options_json(smallest.path()), true},
      {options_json(short_file.path()), false},
      {options_json("relative/rules.qvr"), false},
      {options_json(long_path), false},
      {options_json("/nonexistent/rules.qvr"), false},
      {options({{"routeMode", "Rule"}}), false},
      {options({{"mainExitCountryCode", "usa"}}), false},
      {options({{"mainExitCountryCode", " jp "}}), true},
      {options({{"unknown", 1}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.substr(0, 120));
    auto result = profile_start_config(three_candidates(), "", c.options, false);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(error_of(std::move(result)), StartError::invalid_configuration);
    }
  }
  auto country = profile_start_config(three_candidates(), "", options({{"mainExitCountryCode", " jp "}}), false);
  // The country code is trimmed and uppercased.
  EXPECT_EQ(country->config.routing->main_exit_country_code, "JP");
}

TEST_F(ProfileStartConfig, FailureOrder) {
  std::string oversized(kSmartPoolMaxBytes + 1, ' ');
  // The smart pool is read first, then the options, then the profile.
  EXPECT_EQ(error_of(profile_start_config("", oversized, "", false)), StartError::invalid_configuration);
  // The options document {} lacks rulePackagePath, so it fails before the empty profile is looked
  // at.
  EXPECT_EQ(error_of(profile_start_config("", "", "{}", false)), StartError::invalid_configuration);
  // With valid options, only the empty profile is left to fail.
  EXPECT_EQ(error_of(profile_start_config("", "", options(), false)), StartError::unsupported_profile);
  // An invalid candidate id drops the only candidate, giving unsupported_profile, whereas an
  // invalid id in mainCandidateIds gives invalid_configuration.
  EXPECT_EQ(error_of(profile_start_config("#quorvelin-candidate=bad id\n" + vless_uri("h"), "", std::nullopt, false)),
            StartError::unsupported_profile);
  EXPECT_EQ(error_of(profile_start_config("vless://broken", "", std::nullopt, false)), StartError::unsupported_profile);
}

}  // namespace
}  // namespace qc::runtime

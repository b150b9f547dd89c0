/*
 * Checks the JSON plan documents built from a profile and an optional smart pool, plus an options
 * document for connection plans. Most tests compare the whole serialized text, so alphabetical key
 * order and number formatting are part of what is tested. The cases cover defaults, out-of-range
 * values falling back to defaults, IPv6 host normalization, main-candidate choice among several
 * pools, and the error documents. One test also checks that a typed plan serializes to the same
 * text as the JSON entry point.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/plan.h"
#include "runtime/tests/plan_fixture.h"

namespace qc::runtime {
namespace {

using namespace qc::runtime::testing;
using nlohmann::json;

// The reselect object expected when the smart pool gives no accepted reselect values: enabled is
// false, both scopes are egress and every number has its default. Tests either splice it between
// the endpoint and tun parts or search for it as a substring.
const std::string kDefaultReselect =
    R"("reselect":{"baselineSamples":8,"confirmRounds":2,"crossImproveMs":150,"crossImprovePercent":40,)"
    R"("degradeAbsoluteMs":2500,"degradeExtraMs":250,"degradePercent":180,"enabled":false,"extraScope":"egress",)"
    R"("failurePercent":25,"mainScope":"egress","maxProbeCandidates":6,"maxSwitchesPerHour":2,"minSamples":6,)"
    R"("noBetterBackoffMs":600000,"probeSamples":2,"probeTimeoutMs":6000,"returnHoldMs":1800000,"roundGapMs":20000,)"
    R"("sameEgressImproveMs":80,"sameEgressImprovePercent":25,"startupDwellMs":300000,"sustainMs":120000,)"
    R"("switchDwellMs":600000,"tickMs":15000,"windowMs":120000})";

// Lets one string comparison cover success and failure alike: a plan gives its document, and an
// error gives the error document for its StartError.
std::string plan_or_error(const Expected<std::string, StartError>& result) {
  return result ? *result : start_error_document(result.error());
}

TEST(PlanDocument, DefaultsWithoutSmartPool) {
  // The fragment becomes the display name with percent-escapes decoded, and the host is
  // lowercased. With no candidate markers, both the candidate id and the egress id read
  // fallback-1, and the port defaults to 443.
  auto document = profile_plan_json(vless_uri("Edge.Example.com") + "#Tokyo%20%E4%B8%80", std::nullopt);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document,
            R"({"ok":true,"plan":{"candidateId":"fallback-1","egressId":"fallback-1","endpoint":)"
            R"({"certificatePinning":false,"displayName":"Tokyo 一","obfuscation":null,"port":443,)"
            R"("protocol":"vless-reality-vision","security":"reality","server":"edge.example.com",)"
            R"("serverName":"www.example.com","transport":"tcp"},)" +
                kDefaultReselect +
                R"(,"tun":{"dnsServers":["172.19.0.2"],"ipv4Address":"172.19.0.1","ipv4Prefix":30,"mtu":1400}}})");
  // An empty smart pool and a malformed one are the same as none.
  EXPECT_EQ(plan_or_error(profile_plan_json(vless_uri("edge.example.com"), "")),
            plan_or_error(profile_plan_json(vless_uri("edge.example.com"), "{\"quorCore\":")));
}

TEST(PlanDocument, RangeBoundariesAndIpv6Literal) {
  // enabled true and non-default scopes show that accepted reselect values pass through to the
  // plan unchanged.
  json reselect = {{"enabled", true}, {"mainScope", "country"}, {"extraScope", "any"}};
  // Lower bounds where the key is even in table order, upper bounds where odd.
  bool upper = false;
  // Each entry is a key with its inclusive minimum and maximum. The expected document puts every
  // key at exactly one of its bounds, which shows that both ends are accepted.
  const std::pair<const char*, std::pair<std::uint64_t, std::uint64_t>> ranges[] = {
      {"tickMs", {5000, 120000}}, {"windowMs", {30000, 600000}}, {"sustainMs", {30000, 1800000}},
      {"minSamples", {3, 100}}, {"baselineSamples", {3, 100}}, {"degradePercent", {120, 1000}},
      {"degradeExtraMs", {0, 10000}}, {"degradeAbsoluteMs", {500, 15000}}, {"failurePercent", {5, 100}},
      {"probeSamples", {1, 5}}, {"probeTimeoutMs", {1000, 15000}}, {"maxProbeCandidates", {1, 16}},
      {"confirmRounds", {1, 5}}, {"roundGapMs", {5000, 300000}}, {"sameEgressImprovePercent", {5, 90}},
      {"sameEgressImproveMs", {0, 5000}}, {"crossImprovePercent", {5, 90}}, {"crossImproveMs", {0, 5000}},
      {"startupDwellMs", {60000, 3600000}}, {"switchDwellMs", {60000, 7200000}},
      {"noBetterBackoffMs", {60000, 7200000}}, {"maxSwitchesPerHour", {1, 6}}, {"returnHoldMs", {0, 7200000}},
  };
  for (const auto& [key, range] : ranges) {
    // Upper bounds are written as JSON strings, so numeric strings are shown to be read as
    // numbers. For example, tickMs gets the number 5000 and windowMs gets the string "600000",
    // which the plan prints as 600000.
    reselect[key] = upper ? json(std::to_string(range.second)) : json(range.first);
    upper = !upper;
  }
  json smart_pool = {{"quorCore", {{"tun", {{"mtu", 1500}, {"ipv4Prefix", 24}, {"ipv4Address", "10.0.0.1"}}}}},
                     {"reselect", reselect}};
  std::string profile = candidate("hk-1", "hk", hy2_uri("[2001:DB8::1]:8443", "?obfs=salamander&obfs-password=pw&pinSHA256=ab"));
  auto document = profile_plan_json(profile, smart_pool.dump());
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document,
            R"({"ok":true,"plan":{"candidateId":"hk-1","egressId":"hk","endpoint":)"
            R"({"certificatePinning":true,"displayName":null,"obfuscation":"salamander","port":8443,)"
            R"("protocol":"hysteria2","security":"tls-1.3","server":"2001:db8::1","serverName":"2001:db8::1",)"
            R"("transport":"quic-udp"},)"
            R"("reselect":{"baselineSamples":3,"confirmRounds":1,"crossImproveMs":5000,"crossImprovePercent":5,)"
            R"("degradeAbsoluteMs":15000,"degradeExtraMs":0,"degradePercent":1000,"enabled":true,"extraScope":"any",)"
            R"("failurePercent":5,"mainScope":"country","maxProbeCandidates":16,"maxSwitchesPerHour":6,"minSamples":100,)"
            R"("noBetterBackoffMs":60000,"probeSamples":5,"probeTimeoutMs":1000,"returnHoldMs":0,"roundGapMs":300000,)"
            R"("sameEgressImproveMs":5000,"sameEgressImprovePercent":5,"startupDwellMs":60000,"sustainMs":30000,)"
            R"("switchDwellMs":7200000,"tickMs":5000,"windowMs":600000},)"
            R"("tun":{"dnsServers":["10.0.0.2"],"ipv4Address":"10.0.0.1","ipv4Prefix":24,"mtu":1500}}})");
}

TEST(PlanDocument, JustOutsideTheRangesTakesDefaults) {
  json reselect = {{"enabled", "true"}, {"mainScope", "Country"}};
  // Each value is one step past a bound of its range. Every one falls back to its default, and the
  // string "true" and the wrongly cased "Country" are refused too, so the whole reselect object
  // equals the default.
  const json outside = {{"tickMs", 4999}, {"windowMs", 600001}, {"sustainMs", 29999},
                                       {"minSamples", 101}, {"baselineSamples", 2}, {"degradePercent", 119},
                                       {"degradeExtraMs", 10001}, {"degradeAbsoluteMs", 499}, {"failurePercent", 101},
                                       {"probeSamples", 0}, {"probeTimeoutMs", 15001}, {"maxProbeCandidates", 17},
                                       {"confirmRounds", 6}, {"roundGapMs", 4999}, {"sameEgressImprovePercent", 91},
                                       {"sameEgressImproveMs", 5001}, {"crossImprovePercent", 4},
                                       {"crossImproveMs", 5001}, {"startupDwellMs", 59999},
                                       {"switchDwellMs", 7200001}, {"noBetterBackoffMs", 59999},
                                       {"maxSwitchesPerHour", 0}, {"returnHoldMs", 7200001}};
  reselect.update(outside);
  // mtu 1279 and prefix 31 are refused, so the tun section keeps all of its defaults.
  json smart_pool = {{"quorCore", {{"tun", {{"mtu", 1279}, {"ipv4Prefix", 31}}}}}, {"reselect", reselect}};
  auto document = profile_plan_json(vless_uri("edge.example.com"), smart_pool.dump());
  ASSERT_TRUE(document.has_value());
  // Only substrings are searched, because the endpoint part is not under test here.
  EXPECT_NE(document->find(kDefaultReselect), std::string::npos);
  EXPECT_NE(document->find(R"("tun":{"dnsServers":["172.19.0.2"],"ipv4Address":"172.19.0.1","ipv4Prefix":30,"mtu":1400})"),
            std::string::npos);
}

TEST(PlanDocument, SeveralPoolsWithOptions) {
  // The options must name an existing rule package file, and 128 bytes is large enough to be
  // accepted.
  TempFile rules(128);
  json pools = {{{"tag", "ai"}, {"candidateIds", {"us-1"}}, {"ruleSets", {"geosite-openai"}}},
                {{"tag", "main"}, {"candidateIds", {"jp-1", "jp-2"}}, {"default", true}},
                {{"tag", "video"}, {"candidateIds", {"sg-1"}}, {"ruleSets", {"geosite-netflix"}}}};
  json smart_pool = {{"pools", pools}, {"quorCore", {{"tun", {{"ipv4Address", "192.168.100.6"}, {"ipv4Prefix", 29}}}}}};
  // The leading comment line is ignored. us-1 uses an IPv4 literal with a port, and jp-1 uses an
  // IPv4-mapped IPv6 literal that the plan writes in hex form.
  std::string profile = "# service lines\n" + candidate("us-1", "us", vless_uri("198.51.100.7:8443")) +
                        candidate("jp-1", "jp", vless_uri("[::ffff:192.0.2.1]")) +
                        candidate("jp-2", "jp", hy2_uri("jp2.example"));
  auto document = connection_plan_json(profile, smart_pool.dump(),
                                       options_json(rules.path(), {{"mainCandidateIds", {"jp-2", "jp-1"}}}));
  ASSERT_TRUE(document.has_value());
  // The first usable candidate in profile order among the main ids.
  EXPECT_EQ(*document,
            R"({"ok":true,"plan":{"candidateId":"jp-1","egressId":"jp","endpoint":)"
            R"({"certificatePinning":false,"displayName":null,"obfuscation":null,"port":443,)"
            R"("protocol":"vless-reality-vision","security":"reality","server":"::ffff:c000:201",)"
            R"("serverName":"www.example.com","transport":"tcp"},)" +
                kDefaultReselect +
                R"(,"tun":{"dnsServers":["192.168.100.1"],"ipv4Address":"192.168.100.6","ipv4Prefix":29,"mtu":1400}}})");

  // Without mainCandidateIds, the first candidate in the profile, us-1, is chosen even though the
  // default pool is main.
  auto typed = connection_plan(profile, smart_pool.dump(), options_json(rules.path()));
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->candidate_id, "us-1");
  // The typed result passed through plan_document must give the same text as connection_plan_json,
  // which ties the two entry points together.
  EXPECT_EQ(plan_document(*typed),
            *connection_plan_json(profile, smart_pool.dump(), options_json(rules.path())));
}

TEST(PlanDocument, ErrorDocuments) {
  // A profile holding only a comment line has no candidate, so the result is unsupported_profile.
  EXPECT_EQ(plan_or_error(profile_plan_json("# nothing here\n", std::nullopt)),
            R"({"error":{"code":"unsupported_profile","message":"QuorCore has no supported direct candidate"},"ok":false})");
  // Options without rulePackagePath are refused as invalid_configuration even though the profile
  // itself is usable.
  EXPECT_EQ(plan_or_error(connection_plan_json(vless_uri("h.example"), std::nullopt, R"({"routeMode":"rule"})")),
            R"({"error":{"code":"invalid_configuration","message":"QuorCore runtime configuration is invalid"},"ok":false})");
  EXPECT_EQ(start_error_document(StartError::internal),
            R"({"error":{"code":"internal_error","message":"QuorCore encountered an internal error"},"ok":false})");
}

// Row i is checked against the enum value i, so the rows must follow StartError's numeric order,
// and kStartErrorCount must not exceed the nine rows.
TEST(StartErrorTable, IndexCodeAndMessage) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"invalid_configuration", "QuorCore runtime configuration is invalid"},
      {"unsupported_profile", "QuorCore has no supported direct candidate"},
      {"socket_protection_required", "platform socket protection is required"},
      {"runtime_setup_failed", "QuorCore runtime setup failed"},
      {"connection_failed", "QuorCore could not establish the selected endpoint"},
      {"egress_verification_failed", "QuorCore could not verify the selected endpoint egress"},
      {"exit_country_mismatch", "QuorCore found no endpoint exiting in the selected country"},
      {"startup_timed_out", "QuorCore startup timed out"},
      {"internal_error", "QuorCore encountered an internal error"},
  };
  for (int i = 0; i < kStartErrorCount; ++i) {
    EXPECT_EQ(start_error_code(static_cast<StartError>(i)), table[i].first);
    EXPECT_EQ(start_error_message(static_cast<StartError>(i)), table[i].second);
  }
}

}  // namespace
}  // namespace qc::runtime

/*
 * Tests profile and main_candidate_ids against exact expected text, the fixed messages and the
 * engine's own planning of the result. Fixture accounts come from testing::load_fixture.
 * engine_plan passes a profile, the smartPool document and optional connection options to the
 * engine's C functions and parses the JSON answer. RulePackFile supplies a temporary file that the
 * options name as rulePackagePath. The table-driven cases print their input JSON on failure.
 */
#include "app/core/connection_payload.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/tests/fixture.h"
#include "quorcore.h"

namespace quorvelin_core::connection_payload {
namespace {

using nlohmann::json;

// Fixed key and UUID texts let the links built here and the fixture's links be compared byte for
// byte.
const std::string kPbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Builds a vless link in which only the host varies.
std::string vless(const std::string& host) {
  return "vless://" + kUuid + "@" + host + ":443?security=reality&flow=xtls-rprx-vision&sni=www.example.com&pbk=" + kPbk;
}

// Wraps a lines value as the only member of a connection object.
json connection_with(json lines) { return {{"lines", std::move(lines)}}; }

std::string profile_or_message(const json& connection) {
  auto result = profile(connection);
  // Folding both outcomes into one string lets a table case expect either the text or "failure: "
  // plus the message.
  return result ? result.value() : "failure: " + result.message();
}

// The engine's own reading of a profile (and, with options, of the main ids).
json engine_plan(const std::string& profile_text, const json& smart_pool, const json* options = nullptr) {
  // The unique_ptr uses qc_string_free as its deleter, so the returned C string is released after
  // parsing, even if parse throws.
  std::unique_ptr<char, decltype(&qc_string_free)> document(
      options ? qc_runtime_connection_plan_json(profile_text.c_str(), smart_pool.dump().c_str(), options->dump().c_str())
              : qc_runtime_profile_plan_json(profile_text.c_str(), smart_pool.dump().c_str()),
      &qc_string_free);
  // The answer carries "ok" and, on success, "plan", from which the tests read candidateId,
  // egressId and endpoint.
  return json::parse(document.get());
}

// A small file the connection options can name as the rule package.
class RulePackFile {
 public:
  RulePackFile() {
    // mkstemp replaces the XXXXXX suffix in place, so name holds the real path afterwards.
    char name[] = "/tmp/qv-app-core-rules-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) {
      // The file gets 128 filler bytes, and the result of write is ignored.
      std::string bytes(128, 'r');
      [[maybe_unused]] auto written = ::write(fd, bytes.data(), bytes.size());
      ::close(fd);
    }
    path_ = name;
  }
  // The file is removed when the object leaves scope at the end of the test.
  ~RulePackFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Profile, FixtureAccountGivesExactTextTheEnginePlans) {
  json account = testing::load_fixture("account-multi-country.json");
  const json& connection = account["connection"];
  auto text = profile(connection);
  // Streaming the message shows which fixed failure text came back.
  ASSERT_TRUE(text) << text.message();
  // Blocks follow fixture order: candidate and egress headers are rewritten, relay and purpose
  // lines pass through, and the last block has no trailing line feed. The egress jp-tyo differs
  // from the id jp-tyo-1, so that line carries a logicalLineId. The sg-dedicated line is kept,
  // since profile does not filter dedicated lines.
  const std::string expected =
      "#quorvelin-candidate=jp-tyo-1\n"
      "#quorvelin-egress=jp-tyo\n"
      "vless://" + kUuid + "@jp1.edge.example.net:443?security=reality&flow=xtls-rprx-vision&sni=www.microsoft.com&pbk=" +
      kPbk + "&sid=0123abcd#Tokyo%2001\n"
      "#quorvelin-relay=jp-relay\n"
      "hy2://s3cret-auth@jp1b.edge.example.net:8443/?sni=jp1b.edge.example.net\n"
      "#quorvelin-candidate=jp-osa-2\n"
      "#quorvelin-egress=jp-osa-2\n"
      "hy2://hy2-auth-osaka@jp2.edge.example.net:443/?sni=jp2.edge.example.net&obfs=salamander&obfs-password=salt\n"
      "#quorvelin-candidate=hk-1\n"
      "#quorvelin-egress=hk-1\n"
      "#quorvelin-purpose=streaming\n"
      "vless://" + kUuid + "@[2001:db8::15]:443?security=reality&flow=xtls-rprx-vision&sni=www.apple.com&pbk=" + kPbk + "\n"
      "#quorvelin-candidate=us-lax-1\n"
      "#quorvelin-egress=us-lax\n"
      "vless://" + kUuid + "@198.51.100.20:443?security=reality&flow=xtls-rprx-vision&sni=www.amazon.com&pbk=" + kPbk + "\n"
      "#quorvelin-candidate=sg-dedicated\n"
      "#quorvelin-egress=sg-dedicated\n"
      "hy2://dedicated-auth@sg.edge.example.net:443/";
  EXPECT_EQ(text.value(), expected);

  json plan = engine_plan(text.value(), connection["smartPool"]);
  ASSERT_EQ(plan["ok"], true) << plan.dump();
  EXPECT_EQ(plan["plan"]["candidateId"], "jp-tyo-1");
  EXPECT_EQ(plan["plan"]["egressId"], "jp-tyo");

  // The main ids of Japan steer the engine's choice among the candidates.
  auto ids = main_candidate_ids(connection, "jp");
  ASSERT_TRUE(ids) << ids.message();
  ASSERT_TRUE(ids.value().has_value());
  // The order follows the fixture's lineIds, not profile order.
  EXPECT_EQ(*ids.value(), (std::vector<std::string>{"jp-osa-2", "jp-tyo-1"}));
  RulePackFile rules;
  json options = {{"routeMode", "rule"}, {"rulePackagePath", rules.path()}, {"mainCandidateIds", *ids.value()}};
  plan = engine_plan(text.value(), connection["smartPool"], &options);
  ASSERT_EQ(plan["ok"], true) << plan.dump();
  EXPECT_EQ(plan["plan"]["candidateId"], "jp-tyo-1");  // first main id in profile order
  // With jp-osa-2 as the only main id, the engine picks it even though it is not first in the
  // profile.
  options["mainCandidateIds"] = json::array({"jp-osa-2"});
  plan = engine_plan(text.value(), connection["smartPool"], &options);
  EXPECT_EQ(plan["plan"]["candidateId"], "jp-osa-2");
}

TEST(Profile, SingleLineAccountIsPlannedWithoutSmartPool) {
  json account = testing::load_fixture("account-single-line.json");
  auto text = profile(account["connection"]);
  ASSERT_TRUE(text) << text.message();
  // The connectUri appears verbatim after the two header lines, so the fixture's text must already
  // be trimmed and free of metadata and empty lines.
  EXPECT_EQ(text.value(), "#quorvelin-candidate=sg-1\n#quorvelin-egress=sg-1\n" +
                              account["connection"]["lines"][0]["connectUri"].get<std::string>());
  json plan = engine_plan(text.value(), json::object());
  ASSERT_EQ(plan["ok"], true) << plan.dump();
  EXPECT_EQ(plan["plan"]["candidateId"], "sg-1");
  EXPECT_EQ(plan["plan"]["endpoint"]["port"], 2053);
}

TEST(Profile, TheServicesCrLfTextAndMetadataAreNormalised) {
  // The input mixes CRLF and LF, surrounding spaces, a blank line, stale candidate and egress
  // lines and a relay line; only the two links and the relay line survive, under freshly written
  // headers.
  json lines = json::array({{{"id", "jp-1"},
                             {"connectUri", "\r\n  " + vless("a.example") + "  \r\n#quorvelin-candidate=old\r\n"
                                            "#quorvelin-egress=old-egress\n#quorvelin-relay=r1\r\n\r\n" + vless("b.example") + "\r\n"}}});
  std::string text = profile_or_message(connection_with(lines));
  EXPECT_EQ(text, "#quorvelin-candidate=jp-1\n#quorvelin-egress=jp-1\n" + vless("a.example") + "\n#quorvelin-relay=r1\n" +
                      vless("b.example"));
  // These are the two rules the fuzzer also checks: no empty line and no trailing line feed.
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(engine_plan(text, json::object())["ok"], true);
}

TEST(Profile, Failures) {
  // 128 bytes is the longest valid id, so the 129-byte case below must fail.
  const std::string id128(128, 'a');
  // Each case pairs a connection with its exact profile or failure text. " a" and "a " collide
  // after trimming, while a repeated id on a blank-URI line is skipped rather than rejected. A
  // missing id reads as empty and fails, a blank logicalLineId falls back to the id, and a block
  // of only # lines has no endpoint.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "failure: 缺少线路配置，请刷新后重试"},
      {json{{"lines", json::object()}}, "failure: 缺少线路配置，请刷新后重试"},
      {json("lines"), "failure: 缺少线路配置，请刷新后重试"},
      {connection_with(json::array()), "failure: 没有可用线路配置，请刷新后重试"},
      // Blank, missing or non-string connectUri: skipped even with an invalid id.
      {connection_with(json::array({{{"id", "bad id"}, {"connectUri", " \n "}},
                                    {{"id", "/"}},
                                    {{"id", ""}, {"connectUri", 5}}})),
       "failure: 没有可用线路配置，请刷新后重试"},
      {connection_with(json::array({{{"id", "a"}, {"connectUri", "vless://x"}}, {{"id", "a"}, {"connectUri", "hy2://y"}}})),
       "failure: 服务端线路标识无效或重复"},
      {connection_with(json::array({{{"id", " a"}, {"connectUri", "vless://x"}}, {{"id", "a "}, {"connectUri", "hy2://y"}}})),
       "failure: 服务端线路标识无效或重复"},
      {connection_with(json::array({{{"id", "a"}, {"connectUri", "vless://x"}}, {{"id", "a"}, {"connectUri", "  "}}})),
       "#quorvelin-candidate=a\n#quorvelin-egress=a\nvless://x"},
      {connection_with(json::array({{{"id", id128}, {"connectUri", "vless://x"}}})),
       "#quorvelin-candidate=" + id128 + "\n#quorvelin-egress=" + id128 + "\nvless://x"},
      {connection_with(json::array({{{"id", id128 + "a"}, {"connectUri", "vless://x"}}})), "failure: 服务端线路标识无效或重复"},
      {connection_with(json::array({{{"connectUri", "vless://x"}}})), "failure: 服务端线路标识无效或重复"},
      {connection_with(json::array({{{"id", "a/b"}, {"connectUri", "vless://x"}}})), "failure: 服务端线路标识无效或重复"},
      {connection_with(json::array({{{"id", "a b"}, {"connectUri", "vless://x"}}})), "failure: 服务端线路标识无效或重复"},
      {connection_with(json::array({{{"id", "jp-东京"}, {"connectUri", "vless://x"}}})), "failure: 服务端线路标识无效或重复"},
      {connection_with(json::array({{{"id", "a"}, {"logicalLineId", "  "}, {"connectUri", "vless://x"}}})),
       "#quorvelin-candidate=a\n#quorvelin-egress=a\nvless://x"},
      {connection_with(json::array({{{"id", "a"}, {"logicalLineId", "jp/tyo"}, {"connectUri", "vless://x"}}})),
       "failure: 服务端线路标识无效或重复"},
      {connection_with(json::array({{{"id", "a"}, {"connectUri", "#quorvelin-purpose=ai"}}})), "failure: 线路缺少连接地址"},
      {connection_with(json::array({{{"id", "a"}, {"connectUri", "#quorvelin-candidate=a\n#quorvelin-egress=b"}}})),
       "failure: 线路缺少连接地址"},
      // The first failure ends the conversion: no partial text.
      {connection_with(json::array({{{"id", "ok"}, {"connectUri", "vless://x"}}, {{"id", "b"}, {"connectUri", "#x"}}})),
       "failure: 线路缺少连接地址"},
  };
  // Each case prints its input JSON when it fails.
  for (const auto& [connection, expected] : cases) EXPECT_EQ(profile_or_message(connection), expected) << connection.dump();
}

// Maps the three outcomes to "failure: " plus the message, "none", or the id list dumped as JSON,
// for table comparison.
std::string ids_or_message(const json& connection, std::string_view country) {
  auto result = main_candidate_ids(connection, country);
  if (!result) return "failure: " + result.message();
  if (!result.value()) return "none";
  return json(*result.value()).dump();
}

TEST(MainCandidateIds, CountryMatchingAndIdRules) {
  // The multi-country fixture supplies both the lines and /directions/items.
  json connection = testing::load_fixture("account-multi-country.json")["connection"];
  // Country codes are not trimmed, so " JP" misses, and "JPN" differs in length. The SG case fails
  // the whole list on an invalid id rather than skipping it, and repeated ids collapse to their
  // first occurrence.
  const std::tuple<json, std::string, std::string> cases[] = {
      {json::object(), "", "none"},  // nothing is read without a country
      {connection, "JP", R"(["jp-osa-2","jp-tyo-1"])"},
      {connection, "jP", R"(["jp-osa-2","jp-tyo-1"])"},
      {connection, " JP", "failure: 所选国家和地区暂无可用线路"},
      {connection, "hk", R"(["hk-1"])"},
      {connection, "DE", "failure: 所选国家和地区暂无可用线路"},
      {connection, "SG", "failure: 所选地区的线路标识无效"},
      {connection, "US", "failure: 所选国家和地区暂无可用线路"},
      {json::object(), "JP", "failure: 服务端未下发所选地区的候选范围"},
      {json{{"directions", {{"items", "JP"}}}}, "JP", "failure: 服务端未下发所选地区的候选范围"},
      {json{{"directions", {{"items", {{{"countryCode", "JP"}}}}}}}, "JP", "failure: 所选国家和地区暂无可用线路"},
      {json{{"directions", {{"items", {{{"countryCode", "JP"}, {"lineIds", "jp-1"}}}}}}}, "JP",
       "failure: 所选国家和地区暂无可用线路"},
      {json{{"directions", {{"items", {{{"countryCode", "JP"}, {"lineIds", {"a", "b", "a"}}}}}}}}, "JP", R"(["a","b"])"},
      {json{{"directions", {{"items", {{{"countryCode", "JP"}, {"lineIds", {"a", "  "}}}}}}}}, "JP",
       "failure: 所选地区的线路标识无效"},
      {json{{"directions", {{"items", {{{"countryCode", "JP"}, {"lineIds", {"a", nullptr}}}}}}}}, "JP",
       "failure: 所选地区的线路标识无效"},
      {json{{"directions", {{"items", {{{"countryCode", "JPN"}, {"lineIds", {"a"}}}}}}}}, "JP",
       "failure: 所选国家和地区暂无可用线路"},
  };
  for (const auto& [c, country, expected] : cases) {
    // A failure names the country and the connection that were tested.
    EXPECT_EQ(ids_or_message(c, country), expected) << country << " in " << c.dump();
  }
}

}  // namespace
}  // namespace quorvelin_core::connection_payload

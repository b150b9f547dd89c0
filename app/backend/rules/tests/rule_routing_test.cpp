/*
 * Checks the routing trace: classification by host suffix against the built-in table, the built-in
 * table's fixed sizes, the all-or-nothing reading of client-routing.json, and finding the
 * application-support Rules directory only once every ".srs" entry exists.
 */
#include "app/backend/rules/rule_routing.h"

#include <gtest/gtest.h>

#include "app/backend/files/client_files.h"
#include "app/backend/lines/tests/temp_dir.h"

namespace qv::app::rules {
namespace {

using nlohmann::json;
using lines::testing::TempDir;
using lines::testing::write_text;

// Keys are written in sorted order to match rule_trace's dump; JSON equality does not depend on
// key order anyway.
json trace(const char* group, const char* rule_set, const char* outbound, const char* dns, bool fake) {
  return {{"dnsServer", dns}, {"fakeIP", fake}, {"group", group}, {"outbound", outbound}, {"ruleSet", rule_set}};
}

TEST(RuleTrace, ClassificationByHostSuffix) {
  const RuleRouting routing = RuleRouting::fallback();
  const json ai = trace("proxy", "AI_STUDIO_DOMAIN_SUFFIXES", "selected-line", "fakeip", true);
  const json streaming = trace("proxy", "STREAMING_RULE_SETS", "selected-line", "fakeip", true);
  const json proxy = trace("proxy", "PROXY_RULE_SETS", "selected-line", "fakeip", true);
  const json final_rule = trace("final", "MATCH", "selected-line", "fakeip", true);
  const json control = trace("control", "CONTROL_PLANE_DOMAIN_SUFFIXES", "direct", "local", false);
  struct Case {
    const char* url;
    const char* mode;
    json expected;
  };
  // Each case covers one point: the tables are tried in order, hosts are lower-cased, the mode is
  // compared exactly ("Global" stays direct), control domains come first, text that is not a URL
  // is used whole, and suffixes match without a label boundary.
  const Case cases[] = {
      {"https://chatgpt.com/", "rule", ai},
      {"https://accounts.google.com/o/oauth2", "rule", ai},  // AI is tested before the search site
      {"https://www.google.com/generate_204", "rule", proxy},
      {"https://m.youtube.com/watch", "global", streaming},
      {"https://WWW.NETFLIX.COM/", "rule", streaming},
      {"https://github.com/", "rule", proxy},
      {"https://www.baidu.cn/", "rule", trace("direct", "DIRECT_RULE_SETS", "direct", "local", false)},
      {"https://www.baidu.cn/", "global", trace("direct", "DIRECT_RULE_SETS", "selected-line", "local", false)},
      {"https://www.apple.com/", "Global", trace("direct", "DIRECT_RULE_SETS", "direct", "local", false)},
      {"https://example.org/", "rule", final_rule},
      {"https://example.org/", "global", final_rule},
      {"https://www.quorvelin.com/download", "global", control},
      {"NOT A URL .CN", "rule", trace("direct", "DIRECT_RULE_SETS", "direct", "local", false)},
      {"dropbox.com", "rule", proxy},  // plain suffix comparison, no label boundary
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_rule_trace(routing, c.url, c.mode), c.expected) << c.url << " " << c.mode;
  }
  // The dump follows sorted key order, not the order of rule_trace's arguments.
  EXPECT_EQ(rule_trace("g", "r", "o", "d", true).dump(),
            R"({"dnsServer":"d","fakeIP":true,"group":"g","outbound":"o","ruleSet":"r"})");
}

// Pins the built-in counts. Each DNS list is its source list minus one entry.
TEST(RuleTrace, BuiltInTable) {
  const RuleRouting routing = RuleRouting::fallback();
  ASSERT_EQ(rule_names().size(), 45u);
  EXPECT_EQ(rule_names().front(), "acl-ai");
  EXPECT_EQ(rule_names()[7], "acl-ai-egress");
  EXPECT_EQ(rule_names().back(), "acl-youtube-music");
  EXPECT_EQ(routing.rule_set_names, rule_names());
  EXPECT_EQ(routing.control_domain_suffixes.size(), 2u);
  EXPECT_EQ(routing.direct_domain_suffixes, (std::vector<std::string>{"cn", "中国", "公司", "网络"}));
  EXPECT_EQ(routing.direct_rule_sets.size(), 11u);
  EXPECT_EQ(routing.dns_direct_rule_sets.size(), 10u);
  EXPECT_EQ(routing.proxy_rule_sets.size(), 25u);
  EXPECT_EQ(routing.dns_proxy_rule_sets.size(), 24u);
  EXPECT_EQ(routing.dns_proxy_rule_sets[14], "acl-disney");  // "acl-netflix-ip" left out
}

// A complete, valid file made from the built-in lists with a different control suffix, so a
// successful load can be told apart from the fallback.
json routing_file(json overrides = json::object()) {
  json file = {{"version", 3}};
  const RuleRouting r = RuleRouting::fallback();
  file["controlDomainSuffixes"] = {"corp.example"};
  file["directDomainSuffixes"] = r.direct_domain_suffixes;
  file["localRuleSets"] = r.local_rule_sets;
  file["blockRuleSets"] = r.block_rule_sets;
  file["directRuleSets"] = r.direct_rule_sets;
  file["downloadRuleSets"] = r.download_rule_sets;
  file["streamingRuleSets"] = r.streaming_rule_sets;
  file["proxyRuleSets"] = r.proxy_rule_sets;
  file["dnsDirectRuleSets"] = r.dns_direct_rule_sets;
  file["dnsProxyRuleSets"] = r.dns_proxy_rule_sets;
  file["ruleSetNames"] = r.rule_set_names;
  // update replaces whole top-level keys, so each override swaps out one list.
  file.update(overrides);
  return file;
}

TEST(RuleRoutingFile, AcceptedOnlyWhole) {
  const struct {
    json overrides;
    bool accepted;
  } cases[] = {
      {json::object(), true},
      {json{{"localRuleSets", {1, " acl-local ", nullptr}}}, true},  // non-strings skipped, entries trimmed
      {json{{"blockRuleSets", json::array()}}, false},
      {json{{"blockRuleSets", {" ", ""}}}, false},
      {json{{"ruleSetNames", "acl-ai"}}, false},
  };
  for (const auto& c : cases) {
    auto parsed = RuleRouting::parse(routing_file(c.overrides).dump());
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.overrides.dump();
  }
  json missing = routing_file();
  missing.erase("dnsProxyRuleSets");
  EXPECT_FALSE(RuleRouting::parse(missing.dump()));
  // Truncated JSON is rejected, not thrown.
  EXPECT_FALSE(RuleRouting::parse("{"));
  EXPECT_EQ(RuleRouting::parse(routing_file(json{{"localRuleSets", {1, " acl-local "}}}).dump())->local_rule_sets,
            std::vector<std::string>{"acl-local"});

  TempDir dir;
  write_text(dir.path() / "client-routing.json", routing_file().dump());
  RuleRouting loaded = RuleRouting::load(dir.path());
  EXPECT_EQ(loaded.control_domain_suffixes, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(classify_rule_trace(loaded, "https://vpn.corp.example/", "rule")["group"], "control");
  write_text(dir.path() / "client-routing.json", routing_file(json{{"blockRuleSets", json::array()}}).dump());
  // A rejected file and a missing directory both give a table equal to the built-in one.
  EXPECT_EQ(RuleRouting::load(dir.path()), RuleRouting::fallback());
  EXPECT_EQ(RuleRouting::load(dir.path() / "missing"), RuleRouting::fallback());
}

TEST(RuleRoutingFile, ApplicationSupportRulesNeedEverySetFile) {
  TempDir home;
  set_home_directory_for_tests(home.path());
  const auto rules = home.path() / ".local/share/HalvoMac/Rules";
  std::filesystem::create_directories(rules);
  write_text(rules / "client-routing.json", routing_file().dump());
  // Writes the ".srs" entry for every rule name except the last.
  for (std::size_t i = 0; i + 1 < rule_names().size(); ++i) write_text(rules / (rule_names()[i] + ".srs"), "");
  // One set file missing: not used (and nothing beside the test binary either).
  EXPECT_NE(locate_rule_routing_directory(), std::optional<std::filesystem::path>(rules));
  // Without the support directory, the built-in control suffixes do not include "corp.example", so
  // the host falls through to "final".
  EXPECT_EQ(classify_rule_trace_for_route("https://vpn.corp.example/", "rule")["group"], "final");
  // A directory with the last ".srs" name completes the set, because only existence is checked.
  std::filesystem::create_directory(rules / (rule_names().back() + ".srs"));  // any file type counts
  EXPECT_EQ(locate_rule_routing_directory(), std::optional<std::filesystem::path>(rules));
  EXPECT_EQ(classify_rule_trace_for_route("https://vpn.corp.example/", "rule")["group"], "control");
  set_home_directory_for_tests({});
}

}  // namespace
}  // namespace qv::app::rules

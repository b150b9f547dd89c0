/*
 * Tests how SmartPoolPolicy is built from a smartPool document and how the shared active policy is
 * handed out. from_connection reads the smartPool key of a connection, or gives defaults for a
 * null or missing one, while from_smart_pool reads the document itself. Each field falls back to
 * its default when its value is missing, of the wrong JSON type or out of range. The string-list
 * and URL helpers are checked separately. A threaded test checks that set_active_policy and
 * active_policy only ever expose whole records.
 */
#include "app/core/smart_pool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/tests/fixture.h"

namespace quorvelin_core::smart_pool {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Pins every default, so a change to any one shows up here. raw_document stays null when no
// document was read.
TEST(SmartPoolPolicy, DefaultsWithoutDocument) {
  SmartPoolPolicy defaults;
  EXPECT_EQ(defaults.selector_tag, "quorvelin-smart");
  EXPECT_EQ(defaults.race_probe_urls, std::vector<std::string>{QV_DEFAULT_RACE_PROBE_URL});
  EXPECT_EQ(defaults.trace_url, QV_DEFAULT_TRACE_URL);
  EXPECT_EQ(defaults.race_interval, milliseconds(1800000));
  EXPECT_EQ(defaults.health_interval, milliseconds(20000));
  EXPECT_EQ(defaults.fast_retry, milliseconds(15000));
  EXPECT_EQ(defaults.candidate_cooldown, milliseconds(60000));
  EXPECT_EQ(defaults.recovery_deadline, milliseconds(29000));
  EXPECT_EQ(defaults.race_tolerance_ms, 3000u);
  EXPECT_EQ(defaults.failure_threshold, 5u);
  EXPECT_TRUE(defaults.report_failures);
  EXPECT_FALSE(defaults.server_ranking || defaults.report_traffic || defaults.report_traffic_domains);
  EXPECT_TRUE(defaults.raw_document.is_null());

  // A null connection and a connection without a smartPool key both give exactly the defaults.
  EXPECT_EQ(SmartPoolPolicy::from_connection(nullptr), defaults);
  json connection = {{"lines", json::array()}};
  EXPECT_EQ(SmartPoolPolicy::from_connection(&connection), defaults);
  // A present key of any type is read (a non-object gives the defaults but keeps the raw value).
  connection["smartPool"] = "text";
  SmartPoolPolicy from_text = SmartPoolPolicy::from_connection(&connection);
  EXPECT_EQ(from_text.raw_document, "text");
  // raw_document is cleared before comparing because it is the only field a non-object document
  // changes.
  from_text.raw_document = nullptr;
  EXPECT_EQ(from_text, defaults);
}

// The trailing comments name the fixture values that fall back because they are out of range or
// not of the expected type.
TEST(SmartPoolPolicy, FixtureDocument) {
  json connection = testing::load_fixture("account-multi-country.json")["connection"];
  SmartPoolPolicy policy = SmartPoolPolicy::from_connection(&connection);
  EXPECT_EQ(policy.selector_tag, "quorvelin-smart-v2");
  EXPECT_EQ(policy.policy_id, "pol-2026-12");
  EXPECT_EQ(policy.race_probe_urls, std::vector<std::string>{"https://cp.example.com/generate_204"});
  EXPECT_EQ(policy.trace_url, "https://trace.example.com/cdn-cgi/trace");
  EXPECT_EQ(policy.race_tolerance_ms, 250u);
  EXPECT_EQ(policy.race_interval, milliseconds(600000));
  EXPECT_EQ(policy.health_interval, milliseconds(20000));       // 999 is below its range
  EXPECT_EQ(policy.fast_retry, milliseconds(100));
  // 0 lies inside the cooldown range [0, 3600000], so it is kept rather than replaced by the
  // default.
  EXPECT_EQ(policy.candidate_cooldown, milliseconds(0));
  EXPECT_EQ(policy.recovery_deadline, milliseconds(29000));     // 120001 is above its range
  EXPECT_EQ(policy.health_jitter_pct, 50u);
  EXPECT_EQ(policy.failure_threshold, 5u);                      // 11 is above its range
  EXPECT_TRUE(policy.server_ranking);
  EXPECT_FALSE(policy.report_failures);
  EXPECT_FALSE(policy.report_traffic);                          // "yes" is no boolean
  EXPECT_FALSE(policy.report_traffic_domains);
  ASSERT_EQ(policy.pools.size(), 2u);
  EXPECT_EQ(policy.pools[0], (PoolDefinition{"main", {"jp-tyo-1", "jp-osa-2"}, {}, 250, true}));
  EXPECT_EQ(policy.pools[1], (PoolDefinition{"streaming", {"hk-1"}, {"acl-netflix"}, 10000, false}));
  EXPECT_EQ(policy.raw_document, connection["smartPool"]);
}

// Each numeric key at, just inside and just outside both ends of its range.
TEST(SmartPoolPolicy, RangeBoundsOfEveryNumber) {
  // Each case names a key, its inclusive range, its default and an accessor that reads the parsed
  // field back as uint64. This lets one loop cover fields of different types.
  struct Case {
    const char* key;
    std::uint64_t low, high, fallback;
    std::uint64_t (*read)(const SmartPoolPolicy&);
  };
  const Case cases[] = {
      {"raceIntervalMs", 60000, 86400000, 1800000, [](const SmartPoolPolicy& p) { return std::uint64_t(p.race_interval.count()); }},
      {"healthIntervalMs", 1000, 300000, 20000, [](const SmartPoolPolicy& p) { return std::uint64_t(p.health_interval.count()); }},
      {"fastRetryMs", 100, 60000, 15000, [](const SmartPoolPolicy& p) { return std::uint64_t(p.fast_retry.count()); }},
      {"candidateCooldownMs", 0, 3600000, 60000, [](const SmartPoolPolicy& p) { return std::uint64_t(p.candidate_cooldown.count()); }},
      {"recoveryDeadlineMs", 5000, 120000, 29000, [](const SmartPoolPolicy& p) { return std::uint64_t(p.recovery_deadline.count()); }},
      {"raceToleranceMs", 0, 10000, 3000, [](const SmartPoolPolicy& p) { return p.race_tolerance_ms; }},
      {"healthJitterPct", 0, 50, 0, [](const SmartPoolPolicy& p) { return std::uint64_t(p.health_jitter_pct); }},
      {"failureThreshold", 1, 10, 5, [](const SmartPoolPolicy& p) { return std::uint64_t(p.failure_threshold); }},
  };
  for (const Case& c : cases) {
    // Builds a document holding only this key, so no other field can affect the value read back.
    auto read = [&](json value) { return c.read(SmartPoolPolicy::from_smart_pool(json{{c.key, std::move(value)}})); };
    SCOPED_TRACE(c.key);
    EXPECT_EQ(read(c.low), c.low);
    EXPECT_EQ(read(c.high), c.high);
    EXPECT_EQ(read(c.low + 1), c.low + 1);
    EXPECT_EQ(read(c.high + 1), c.fallback);
    // For ranges starting at 0 there is no smaller unsigned value; the -1 case below covers that
    // side.
    if (c.low > 0) {
      EXPECT_EQ(read(c.low - 1), c.fallback);
    }
    // Wrong types and forms: negative, fractional (also integral with a fraction), string, bool, null.
    EXPECT_EQ(read(-1), c.fallback);
    // An integral value written with a fraction, for example 86400000.0, parses as a JSON float
    // and falls back even though its value is in range.
    EXPECT_EQ(read(json::parse(std::to_string(c.high) + ".0")), c.fallback);
    EXPECT_EQ(read(json::parse("1.5")), c.fallback);
    EXPECT_EQ(read(std::to_string(c.high)), c.fallback);
    EXPECT_EQ(read(true), c.fallback);
    EXPECT_EQ(read(nullptr), c.fallback);
    // 2^64 - 1, the largest unsigned JSON integer, falls back for every key.
    EXPECT_EQ(read(json::parse("18446744073709551615")), c.fallback);
    // An empty document gives the default for every key.
    EXPECT_EQ(c.read(SmartPoolPolicy::from_smart_pool(json::object())), c.fallback);
  }
}

TEST(SmartPoolPolicy, ProbeAndTraceUrls) {
  struct Case {
    json doc;
    std::vector<std::string> urls;
  };
  const std::string fallback = QV_DEFAULT_RACE_PROBE_URL;
  const Case cases[] = {
      {json::parse(R"({"raceProbeUrls":["http://a.example/x","https://","https://b.example/x"," https://b.example/x "]})"),
       {"https://b.example/x"}},
      {json::parse(R"({"raceProbeUrls":["https://a.example/1",3,"https://b.example/2"]})"),
       {"https://a.example/1", "https://b.example/2"}},
      {json::parse(R"({"raceProbeUrls":["http://a.example"],"raceProbeUrl":" https://c.example/204 "})"),
       {"https://c.example/204"}},
      {json::parse(R"({"raceProbeUrls":"https://a.example/1","raceProbeUrl":"https://c.example/204"})"),
       {"https://c.example/204"}},
      {json::parse(R"({"raceProbeUrl":"http://c.example/204"})"), {fallback}},
      {json::parse(R"({"raceProbeUrl":"HTTPS://c.example/204"})"), {fallback}},
      {json::parse(R"({"raceProbeUrl":"https://x"})"), {"https://x"}},
  };
  for (const auto& [doc, expected] : cases) {
    EXPECT_EQ(SmartPoolPolicy::from_smart_pool(doc).race_probe_urls, expected) << doc.dump();
  }
  // traceUrl follows the same https rule. selectorTag falls back to the default when it is blank
  // or not a string.
  EXPECT_EQ(SmartPoolPolicy::from_smart_pool(json{{"traceUrl", "https://"}}).trace_url, QV_DEFAULT_TRACE_URL);
  EXPECT_EQ(SmartPoolPolicy::from_smart_pool(json{{"traceUrl", " https://t.example/cdn-cgi/trace\n"}}).trace_url,
            "https://t.example/cdn-cgi/trace");
  EXPECT_EQ(SmartPoolPolicy::from_smart_pool(json{{"selectorTag", "  "}}).selector_tag, "quorvelin-smart");
  EXPECT_EQ(SmartPoolPolicy::from_smart_pool(json{{"selectorTag", 5}}).selector_tag, "quorvelin-smart");
}

// Only a JSON boolean false turns reportFailures off, and only boolean true turns serverRanking
// on. A non-object features value leaves both at their defaults.
TEST(SmartPoolPolicy, FeatureFlags) {
  const std::tuple<json, bool, bool> cases[] = {
      // document, report_failures, server_ranking
      {json::object(), true, false},
      {json{{"features", "on"}}, true, false},
      {json{{"features", {{"reportFailures", false}}}}, false, false},
      {json{{"features", {{"reportFailures", "false"}}}}, true, false},
      {json{{"features", {{"reportFailures", 0}, {"serverRanking", true}}}}, true, true},
  };
  for (const auto& [doc, failures, ranking] : cases) {
    SmartPoolPolicy policy = SmartPoolPolicy::from_smart_pool(doc);
    EXPECT_EQ(policy.report_failures, failures) << doc.dump();
    EXPECT_EQ(policy.server_ranking, ranking) << doc.dump();
  }
}

// Parses a document whose pools key is the given value. The value is merged into extra so a case
// can also set document-level keys such as raceToleranceMs.
std::vector<PoolDefinition> pools_of(json pools, json extra = json::object()) {
  extra["pools"] = std::move(pools);
  return SmartPoolPolicy::from_smart_pool(extra).pools;
}

// Pools are returned only when a kept pool is marked default with boolean true. Tags are trimmed
// and must be non-empty, and pools with no usable candidate ids are skipped. A toleranceMs outside
// its range falls back to the document's raceToleranceMs: here 10001 becomes 700, and without
// raceToleranceMs it becomes 3000.
TEST(SmartPoolPolicy, Pools) {
  // The first of two equal tags wins even when only the second is default: no default, no pools.
  EXPECT_TRUE(pools_of({{{"tag", "a"}, {"candidateIds", {"x"}}}, {{"tag", "a"}, {"candidateIds", {"y"}}, {"default", true}}}).empty());
  // A pool with no candidates is skipped and its default does not count.
  EXPECT_EQ(pools_of({{{"tag", "e"}, {"candidateIds", {" ", 1}}, {"default", true}},
                      {{"tag", "b"}, {"candidateIds", {"y"}}, {"default", true}}}),
            (std::vector<PoolDefinition>{{"b", {"y"}, {}, 3000, true}}));
  // Two defaults: both kept, only the first marked.
  EXPECT_EQ(pools_of({{{"tag", " a "}, {"candidateIds", {"x"}}, {"default", true}},
                      {{"tag", "b"}, {"candidateIds", {"y"}}, {"default", true}, {"toleranceMs", 10001}}},
                     {{"raceToleranceMs", 700}}),
            (std::vector<PoolDefinition>{{"a", {"x"}, {}, 700, true}, {"b", {"y"}, {}, 700, false}}));
  // "default" only as a boolean; pools that are not an array; empty tags.
  EXPECT_TRUE(pools_of({{{"tag", "a"}, {"candidateIds", {"x"}}, {"default", "true"}}}).empty());
  // A pools value that is not an array yields no pools.
  EXPECT_TRUE(pools_of("pools").empty());
  EXPECT_TRUE(pools_of({{{"tag", ""}, {"candidateIds", {"x"}}, {"default", true}}}).empty());
  // toleranceMs 0 lies in range and is kept, not treated as absent.
  EXPECT_EQ(pools_of({{{"tag", "a"}, {"candidateIds", {"x"}}, {"default", true}, {"toleranceMs", 0}}})[0].tolerance_ms, 0u);
}

// read_string_list trims each string, including U+3000, and drops blanks, non-strings and repeats
// while keeping first-seen order. non_empty and https_or also trim, and return the fallback for
// blank or missing input.
TEST(SmartPoolPolicy, StringListHelpers) {
  json list = {" a ", "", "b", 4, "a", nullptr, "\u3000c"};
  EXPECT_EQ(read_string_list(&list), (std::vector<std::string>{"a", "b", "c"}));
  json not_list = "a";
  EXPECT_TRUE(read_string_list(&not_list).empty());
  EXPECT_TRUE(read_string_list(nullptr).empty());
  json blank = " ";
  EXPECT_EQ(non_empty(&blank, "fb"), "fb");
  json https = " https://z ";
  EXPECT_EQ(https_or(&https, "fb"), "https://z");
  EXPECT_EQ(https_or(nullptr, "fb"), "fb");
}

// Readers copy whole records while a writer replaces them.
TEST(ActivePolicy, DefaultUntilSetThenLatestWhole) {
  // Before anything is set, active_policy returns the defaults.
  EXPECT_EQ(active_policy(), SmartPoolPolicy{});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        SmartPoolPolicy seen = active_policy();
        // Every stored policy has its id equal to its selector tag.
        if (!seen.policy_id.empty() && seen.policy_id != seen.selector_tag) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::string id = "p" + std::to_string(i);
    // Each write stores a policy whose policyId equals its selectorTag. A reader that sees them
    // differ has observed a record mixed from two writes.
    set_active_policy(SmartPoolPolicy::from_smart_pool(json{{"policyId", id}, {"selectorTag", id}}));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // After the readers join, the last write, p1999, is the visible policy, and its raw_document is
  // retained.
  EXPECT_EQ(active_policy().policy_id, "p1999");
  EXPECT_FALSE(active_policy().raw_document.is_null());
}

}  // namespace
}  // namespace quorvelin_core::smart_pool

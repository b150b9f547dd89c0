/*
 * Tests the line-selection helpers against small hand-built account payloads and one stored
 * fixture. It covers latency parsing, the rule for whether a line may be connected to, picking the
 * fastest usable line, and confirming a remembered line id. Payloads are built with payload_with
 * and line, so each case differs from a usable line in only the fields it changes.
 */
#include "app/core/line_selection.h"

#include <gtest/gtest.h>

#include "app/core/tests/fixture.h"

namespace quorvelin_core::selection {
namespace {

using nlohmann::json;

// Wraps the given lines value, which need not be an array, in the connection.lines shape that the
// selection functions read.
json payload_with(json lines) { return {{"connection", {{"lines", std::move(lines)}}}}; }

// Builds a line that passes every candidate check: a non-blank connectUri, no status and not
// dedicated. The name key is left out when name is empty, and the missing-name ordering case
// relies on that.
json line(const std::string& id, json ping, const std::string& name = "") {
  json l = {{"id", id}, {"connectUri", "vless://u@h.example:443"}, {"pingMs", std::move(ping)}};
  if (!name.empty()) l["name"] = name;
  return l;
}

// Only whole positive integers count. These are JSON integers or decimal strings with an optional
// leading plus and surrounding whitespace, including U+3000. Zero, negatives, fractions, exponent
// forms, booleans, arrays, null and values past INT64_MAX all map to kMissingLatencyMs. INT64_MAX
// itself is kept, so 9223372036854775808 fails by exactly one.
TEST(LineLatency, ReadsNumbersAndDecimalStrings) {
  const std::pair<json, std::int64_t> cases[] = {
      {json(42), 42},
      {json("42"), 42},
      {json(" \t42\u3000"), 42},
      {json("+42"), 42},
      {json(0), kMissingLatencyMs},
      {json(-5), kMissingLatencyMs},
      {json("-5"), kMissingLatencyMs},
      {json("0"), kMissingLatencyMs},
      {json(42.5), kMissingLatencyMs},
      {json::parse("42.0"), kMissingLatencyMs},
      {json::parse("4e1"), kMissingLatencyMs},
      {json("42.0"), kMissingLatencyMs},
      {json(""), kMissingLatencyMs},
      {json("+"), kMissingLatencyMs},
      {json("4 2"), kMissingLatencyMs},
      {json("fast"), kMissingLatencyMs},
      {json(true), kMissingLatencyMs},
      {json::array({42}), kMissingLatencyMs},
      {json(nullptr), kMissingLatencyMs},
      {json(INT64_MAX), INT64_MAX},
      {json::parse("9223372036854775807"), INT64_MAX},
      {json::parse("9223372036854775808"), kMissingLatencyMs},
      {json("9223372036854775807"), INT64_MAX},
      {json("9223372036854775808"), kMissingLatencyMs},
      {json("-9223372036854775808"), kMissingLatencyMs},
  };
  for (const auto& [ping, expected] : cases) {
    // The dumped value names the failing case, since the loop otherwise reports only the shared
    // expectation.
    EXPECT_EQ(line_latency({{"pingMs", ping}}), expected) << ping.dump();
  }
  // A line without pingMs and a line that is not an object both read as missing.
  EXPECT_EQ(line_latency(json::object()), kMissingLatencyMs);
  EXPECT_EQ(line_latency(json("not an object")), kMissingLatencyMs);
}

// A line is a candidate only if connectUri is a non-blank string and status is not exactly the
// string "bad", so case and type matter. Dedicated must also not be boolean true; a string "true"
// or a 1 leaves the line usable.
TEST(ConnectCandidate, StatusUriAndDedicated) {
  const json base = {{"connectUri", "vless://u@h.example:443"}};
  const std::pair<json, bool> cases[] = {
      {base, true},
      {json{{"connectUri", "vless://u@h"}, {"status", "bad"}}, false},
      {json{{"connectUri", "vless://u@h"}, {"status", "BAD"}}, true},
      {json{{"connectUri", "vless://u@h"}, {"status", 0}}, true},
      {json{{"connectUri", " \r\n "}}, false},
      {json{{"connectUri", 7}}, false},
      {json{{"id", "x"}}, false},
      {json{{"connectUri", "vless://u@h"}, {"dedicated", true}}, false},
      {json{{"connectUri", "vless://u@h"}, {"dedicated", "true"}}, true},
      {json{{"connectUri", "vless://u@h"}, {"dedicated", 1}}, true},
      {json{{"connectUri", "vless://u@h"}, {"dedicated", false}}, true},
      {json::array(), false},
  };
  for (const auto& [l, expected] : cases) EXPECT_EQ(line_is_connect_candidate(l), expected) << l.dump();
}

TEST(FastestLine, OrdersByLatencyThenNameBytesThenPayloadOrder) {
  // Equal latency: "Tokyo" < "Tokyo 2" (prefix first) < "tokyo" (byte order);
  // equal latency and name: the earlier line wins.
  json lines = json::array({line("slow", 90, "A"), line("t2", 20, "Tokyo 2"), line("lower", 20, "tokyo"),
                            line("t1", 20, "Tokyo"), line("t1-again", 20, "Tokyo")});
  // t1 and t1-again tie on latency and name, so payload order decides. "slow" loses on latency
  // despite the smallest name.
  EXPECT_EQ(fastest_usable_line_id(payload_with(lines)), "t1");
  // Non-ASCII name bytes compare as unsigned, so they sort after ASCII.
  lines = json::array({line("cjk", 20, "东京"), line("ascii", 20, "Zurich")});
  EXPECT_EQ(fastest_usable_line_id(payload_with(lines)), "ascii");
  // A missing name counts as empty and sorts first.
  lines = json::array({line("named", 20, "A"), line("unnamed", 20)});
  EXPECT_EQ(fastest_usable_line_id(payload_with(lines)), "unnamed");
}

TEST(FastestLine, CandidatesOnlyAndIdRules) {
  // The only candidate is chosen even without a latency; the id is not trimmed.
  json lines = json::array({line(" spaced ", nullptr), {{"id", "gone"}, {"status", "bad"}, {"connectUri", "x"}}});
  EXPECT_EQ(fastest_usable_line_id(payload_with(lines)), " spaced ");
  // The fastest candidate has no string id: none, even though others have one.
  json no_id = line("x", 1);
  no_id["id"] = 17;
  // Ranking comes first and the id is checked afterwards. no_id has the lowest latency, so its
  // numeric id gives nullopt instead of falling back to "slow".
  EXPECT_EQ(fastest_usable_line_id(payload_with(json::array({line("slow", 50), no_id}))), std::nullopt);
  // Nothing usable.
  json dedicated = line("d", 1);
  dedicated["dedicated"] = true;
  json bad = line("b", 1);
  bad["status"] = "bad";
  json blank = line("n", 1);
  blank.erase("connectUri");
  EXPECT_EQ(fastest_usable_line_id(payload_with(json::array({dedicated, bad, blank}))), std::nullopt);
  // A payload without connection, or with a non-array lines value, gives nullopt.
  EXPECT_EQ(fastest_usable_line_id(json::object()), std::nullopt);
  EXPECT_EQ(fastest_usable_line_id(json{{"connection", {{"lines", "none"}}}}), std::nullopt);
}

// The remembered id is trimmed and compared case-sensitively. It is confirmed only when some
// candidate line carries it, and a non-candidate line with the same id is skipped rather than
// ending the search.
TEST(RememberedLine, ConfirmedOnlyWhenACandidateCarriesIt) {
  json bad = line("jp-1", 10);
  bad["status"] = "bad";
  json payload = payload_with(json::array({bad, line("jp-1", 10), line("hk-1", 10)}));
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"jp-1", "jp-1"},  // the bad line with the same id does not end the walk
      {" \thk-1\n", "hk-1"},
      {"HK-1", std::nullopt},
      {"sg-1", std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(valid_usable_line_id(payload, id), expected) << id.value_or("<none>");
  // With only the bad line present, no candidate carries the id, so it is rejected.
  EXPECT_EQ(valid_usable_line_id(payload_with(json::array({bad})), "jp-1"), std::nullopt);
  // A connection without lines rejects any id.
  EXPECT_EQ(valid_usable_line_id(json{{"connection", json::object()}}, "jp-1"), std::nullopt);
}

TEST(Fixture, MultiCountryAccount) {
  json payload = testing::load_fixture("account-multi-country.json");
  // hk-1 (35 ms, status "BAD" is not "bad") beats jp-tyo-1 (48); us-lax-1 is bad,
  // sg-dedicated dedicated, "pending line" has no connectUri.
  EXPECT_EQ(fastest_usable_line_id(payload), "hk-1");
  EXPECT_EQ(valid_usable_line_id(payload, "sg-dedicated"), std::nullopt);
  EXPECT_EQ(valid_usable_line_id(payload, "jp-osa-2"), "jp-osa-2");
  EXPECT_EQ(line_latency(payload["connection"]["lines"][1]), 61);
}

}  // namespace
}  // namespace quorvelin_core::selection

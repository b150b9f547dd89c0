/*
 * Tests how an account payload becomes the copy the page shows. It covers app_payload_for_display
 * with a fixed latency cache, sanitize_app_payload_for_display stripping entry and credential
 * keys, and display_country_code. It also covers apply_display_line_selection ranking countries
 * and choosing a recommended line, remember_ai_egress, and install_display_preparation wiring all
 * of this into AppState. The Remembered helper points a LocalLatencyCache at a temporary file and
 * silences reports, so with connected set these tests read remembered latencies and never post
 * anything.
 */
#include "app/backend/lines/display.h"

#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <limits>

#include <gtest/gtest.h>

#include "app/backend/files/client_files.h"
#include "app/backend/lines/tests/temp_dir.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;

// The rank given to a line whose country code is empty; it must be stored as an unsigned number in
// the JSON.
constexpr std::uint64_t kNoCountryRank = std::numeric_limits<std::uint64_t>::max();

json load(const std::string& path) { return json::parse(testing::read_text(path)); }
json fixture_account(const std::string& name) { return load(std::string(QV_APP_CORE_FIXTURES) + "/" + name); }

// Every key of the secret list, found anywhere in the document.
std::vector<std::string> secret_keys_in(const json& value, const std::string& where = "") {
  // Keys are matched at any depth, so a hit is reported as a path such as
  // "/connection/lines/0/host".
  static const std::set<std::string> kSecret = {"uriProfile", "connectUri", "provider", "protocol", "host", "port",
                                                "endpoint", "serverName", "uuid", "publicKey", "shortId",
                                                "transport", "password"};
  std::vector<std::string> found;
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      if (kSecret.count(key)) found.push_back(where + "/" + key);
      auto deeper = secret_keys_in(child, where + "/" + key);
      found.insert(found.end(), deeper.begin(), deeper.end());
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto deeper = secret_keys_in(value[i], where + "/" + std::to_string(i));
      found.insert(found.end(), deeper.begin(), deeper.end());
    }
  }
  return found;
}

// Display preparation with a fixed cache (connected, so nothing is measured).
struct Remembered {
  testing::TempDir dir;
  std::filesystem::path file = dir.path() / "local-latencies.json";
  // The lambda reads file at call time; dir and file are declared first, so they exist when the
  // cache is built.
  LocalLatencyCache cache{[this] { return std::optional<std::filesystem::path>(file); }};
  explicit Remembered(const std::string& cache_text) { testing::write_text(file, cache_text); }
  LatencyProbeOptions options() {
    LatencyProbeOptions o;
    o.cache = &cache;
    // A no-op report, so a measuring pass never starts a background post.
    o.report = [](json) {};
    return o;
  }
};

TEST(DisplayCopy, FixtureAccountExactly) {
  Remembered remembered(R"({"jp-tyo-1": 52, "jp-osa-2": 40, "us-lax-1": 9})");
  json account = fixture_account("account-multi-country.json");
  const json before = account;
  // The remembered selection is passed with spaces, with force off and connected on, so only
  // cached values appear.
  json display = app_payload_for_display(std::string(" jp-tyo-1 "), account, false, true, remembered.options());
  const std::string expected_file = std::string(QV_LINES_FIXTURES) + "/display-multi-country.json";
  // With QV_WRITE_FIXTURES set, the expected file is first rewritten from the result, so the
  // comparison then only holds the output as it now is.
  if (std::getenv("QV_WRITE_FIXTURES")) testing::write_text(expected_file, display.dump(2) + "\n");
  EXPECT_EQ(display, load(expected_file)) << display.dump(2);
  EXPECT_EQ(account, before);  // the cached state is never shaped
  EXPECT_EQ(secret_keys_in(display), std::vector<std::string>{});
}

TEST(DisplayCopy, NoSecretKeyReachesThePageInAnyMode) {
  Remembered remembered("{}");
  for (const char* name : {"account-multi-country.json", "account-single-line.json"}) {
    json account = fixture_account(name);
    // Measuring mode, with every entry pointed at a port nothing listens on.
    for (json& line : account["connection"]["lines"]) line["connectUri"] = "vless://u@127.0.0.1:9?x=1";
    // Both connection states are checked: false measures and writes failure fields, and true reads
    // the empty cache.
    for (bool connected : {false, true}) {
      json display = app_payload_for_display(std::nullopt, account, false, connected, remembered.options());
      EXPECT_EQ(secret_keys_in(display), std::vector<std::string>{}) << name;
    }
  }
  // Secrets nested deeper than the listed places are not the display's business,
  // but every line object and the connection itself are cleaned.
  json odd = {{"connection", {{"uriProfile", "x"}, {"connectUri", "y"}, {"lines", {{{"password", "p"}, {"id", "a"}}, 5}}}}};
  // The connection loses "uriProfile" and "connectUri", the object line loses "password", and the
  // non-object 5 in the array stays as it is.
  EXPECT_EQ(sanitize_app_payload_for_display(odd),
            (json{{"connection", {{"lines", {{{"id", "a"}}, 5}}}}}));
  // Keys outside "connection" are left alone, even when they match the secret list.
  EXPECT_EQ(sanitize_app_payload_for_display(json{{"user", {{"password", "kept"}}}}),
            (json{{"user", {{"password", "kept"}}}}));
}

TEST(DisplayCopy, CountryCodes) {
  // A two-letter "countryCode" wins after trimming and upper-casing. "JPN" is not accepted, so
  // "Seoul 1" in the name decides. Names, regions and providers are matched case-insensitively,
  // and non-string fields or a non-object line give an empty code.
  const std::pair<json, const char*> cases[] = {
      {json{{"countryCode", " jp "}}, "JP"},
      {json{{"countryCode", "JPN"}, {"name", "Seoul 1"}}, "KR"},
      {json{{"name", "Tokyo 01"}}, "JP"},
      {json{{"name", "HongKong-2"}}, "HK"},
      {json{{"name", "Los Angeles"}}, "US"},
      {json{{"name", "香港 日本 中转"}}, "JP"},  // table order, not text order
      {json{{"region", "LONDON"}}, "GB"},
      {json{{"provider", "frankfurt-dc"}}, "DE"},
      {json{{"name", "\xE2\x84\xAA" "orea"}}, "KR"},  // KELVIN SIGN lower-cases to k
      {json{{"name", "TAIPE\xC4\xB0"}}, "TW"},          // dotted capital I: "i" and a combining dot
      {json{{"name", "S\xC4\xB0NGAPORE"}}, ""},
      {json{{"name", "Mars"}}, ""},
      {json{{"name", 5}, {"countryCode", 7}}, ""},
      {json("not a line"), ""},
  };
  for (const auto& [line, code] : cases) EXPECT_EQ(display_country_code(line), code) << line.dump();
}

json line(const std::string& id, json ping, const std::string& name) {
  // Every test line carries a "connectUri" and the given "pingMs", which may be null.
  return {{"id", id}, {"name", name}, {"pingMs", std::move(ping)}, {"connectUri", "vless://u@h:1"}};
}

TEST(DisplaySelection, RanksAndRecommendation) {
  json payload = {{"connection", {{"lines", {
      line("jp-1", 90, "Tokyo 1"),
      line("x-1", 1, "Mars"),
      line("hk-1", 50, "Hong Kong 1"),
      line("sg-1", 50, "Singapore 1"),
      line("jp-2", 30, "Osaka Japan"),
      line("kr-1", nullptr, "Seoul"),
      "not a line",
  }}, {"clientSelectedLineId", "stale"}}}};
  // With no remembered selection, the stale "clientSelectedLineId" from the payload is dropped
  // from the result.
  json shown = apply_display_line_selection(payload, std::nullopt);
  const json& lines = shown["connection"]["lines"];
  // JP best 30; HK and SG tie at 50, HK first in the list; KR has no latency.
  const std::pair<const char*, std::uint64_t> ranks[] = {{"JP", 0}, {"", kNoCountryRank}, {"HK", 1}, {"SG", 2}, {"JP", 0}, {"KR", 3}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i]["countryCode"], ranks[i].first) << i;
    EXPECT_EQ(lines[i]["countryRank"], ranks[i].second) << i;
  }
  // is_number_unsigned checks the stored JSON type, not just the value.
  EXPECT_TRUE(lines[1]["countryRank"].is_number_unsigned());
  // Non-object entries keep their place and their value.
  EXPECT_EQ(lines[6], "not a line");
  // The fastest usable line, whatever its country.
  EXPECT_EQ(shown["connection"]["recommendedLineId"], "x-1");
  EXPECT_EQ(shown["connection"]["recommendedLineName"], "Mars");
  EXPECT_FALSE(shown["connection"].contains("clientSelectedLineId"));

  // A remembered id is trimmed and, because it names a usable line, becomes both the
  // recommendation and "clientSelectedLineId", even though x-1 is faster.
  shown = apply_display_line_selection(payload, std::string(" hk-1 "));
  EXPECT_EQ(shown["connection"]["recommendedLineId"], "hk-1");
  EXPECT_EQ(shown["connection"]["clientSelectedLineId"], "hk-1");
  EXPECT_EQ(shown["connection"]["recommendedLineName"], "Hong Kong 1");
}

// A dedicated line and a line with status "bad" are not usable. Remembering either, or an id that
// no longer exists, falls back to u-1 at 40 ms, although both other lines report 5 ms. A
// non-string name shows as an empty name.
TEST(DisplaySelection, UnusableRememberedLinesAndOddNames) {
  json dedicated = line("d-1", 5, "Dedicated");
  dedicated["dedicated"] = true;
  json bad = line("b-1", 5, "Bad");
  bad["status"] = "bad";
  json unnamed = line("u-1", 40, "");
  unnamed["name"] = 12;
  json payload = {{"connection", {{"lines", {dedicated, bad, unnamed}}}}};
  for (const char* remembered : {"d-1", "b-1", "gone"}) {
    json shown = apply_display_line_selection(payload, std::string(remembered));
    EXPECT_EQ(shown["connection"]["recommendedLineId"], "u-1") << remembered;
    EXPECT_EQ(shown["connection"]["recommendedLineName"], "") << remembered;
    EXPECT_FALSE(shown["connection"].contains("clientSelectedLineId")) << remembered;
  }
  // With no usable line, the recommendation keys are written as empty strings rather than removed.
  json none = {{"connection", {{"lines", {dedicated, bad}}}}};
  json shown = apply_display_line_selection(none, std::string("d-1"));
  EXPECT_EQ(shown["connection"]["recommendedLineId"], "");
  EXPECT_EQ(shown["connection"]["recommendedLineName"], "");
  EXPECT_FALSE(shown["connection"].contains("clientSelectedLineId"));
  // No connection object: unchanged.
  EXPECT_EQ(apply_display_line_selection(json{{"user", 1}}, std::nullopt), (json{{"user", 1}}));
}

// With connected off, a measuring pass runs and calls report, which throws here. The whole latency
// step is then abandoned, and the page gets the plain sanitised account without selection keys or
// latency fields.
TEST(DisplayCopy, AFailedLatencyJobFallsBackToTheSanitisedCopy) {
  Remembered remembered("{}");
  LatencyProbeOptions options = remembered.options();
  options.report = [](json) { throw std::runtime_error("no thread"); };
  json account = fixture_account("account-single-line.json");
  for (json& line : account["connection"]["lines"]) line["connectUri"] = "vless://u@127.0.0.1:9?x=1";
  json display = app_payload_for_display(std::nullopt, account, false, false, options);
  EXPECT_EQ(display, sanitize_app_payload_for_display(account));
  EXPECT_FALSE(display["connection"].contains("recommendedLineId"));
  EXPECT_FALSE(display["connection"]["lines"][0].contains("latencySource"));
}

// A state with no payload gets no app object, and a non-object connection is left untouched.
// nullopt keeps the existing egress, and an object ends up as the whole new "aiEgress".
TEST(RememberAiEgress, WritesOnlyIntoACachedConnection) {
  AppState state(http::ServiceClient(http::default_client_settings()));
  remember_ai_egress(state, json{{"countryCode", "US"}});
  EXPECT_FALSE(state.session.app.has_value());

  state.session.app = json{{"connection", "sealed"}};
  remember_ai_egress(state, json{{"countryCode", "US"}});
  EXPECT_EQ(*state.session.app, (json{{"connection", "sealed"}}));

  state.session.app = json{{"connection", {{"aiEgress", {{"countryCode", "JP"}}}, {"lines", json::array()}}}};
  remember_ai_egress(state, std::nullopt);
  EXPECT_EQ((*state.session.app)["connection"]["aiEgress"]["countryCode"], "JP");
  remember_ai_egress(state, json{{"countryCode", "SG"}, {"mode", "fixed"}});
  EXPECT_EQ((*state.session.app)["connection"]["aiEgress"], (json{{"countryCode", "SG"}, {"mode", "fixed"}}));
}

}  // namespace
}  // namespace qv::app::lines

namespace qv::app::lines {
namespace {

TEST(DisplayPreparation, InstalledIntoTheSharedState) {
  testing::TempDir home;  // the process-wide cache lives under this home
  // The home override is cleared at the end, so later tests see the normal home.
  set_home_directory_for_tests(home.path());
  AppState state(http::ServiceClient(http::default_client_settings()));
  bool connected_asked = false;
  // The installed preparation asks this callback for the connection state; the flag proves that it
  // was consulted.
  install_display_preparation(state, [&] {
    connected_asked = true;
    return true;  // connected: the remembered values, no measurement
  });
  ASSERT_TRUE(state.prepare_for_display);
  nlohmann::json account = {{"connection", {{"uriProfile", "secret"}, {"lines", {{{"id", "a"}, {"name", "Tokyo"},
                                                                                  {"connectUri", "vless://u@127.0.0.1:9"}}}}}}};
  nlohmann::json shown = state.prepare_for_display(std::nullopt, account, false);
  EXPECT_TRUE(connected_asked);
  // The only usable line is recommended even with no latency to compare.
  EXPECT_EQ(shown["connection"]["recommendedLineId"], "a");
  EXPECT_EQ(shown["connection"]["lines"][0]["countryCode"], "JP");
  // The cache under the fresh home is empty, so the source starts with "local_tcp_cache" (as in
  // "local_tcp_cache_missing"); rfind at position 0 is a prefix test.
  EXPECT_EQ(shown["connection"]["lines"][0]["latencySource"].get<std::string>().rfind("local_tcp_cache", 0), 0u);
  EXPECT_FALSE(shown["connection"].contains("uriProfile"));
  set_home_directory_for_tests({});
}

}  // namespace
}  // namespace qv::app::lines

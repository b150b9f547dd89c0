/*
 * Tests enrich_app_payload_with_local_latencies against real loopback peers: an OpenListener that
 * accepts and a ClosedPort that refuses. Harness gives each test a LocalLatencyCache in a
 * temporary file and records reports instead of posting them, so the cache file and the samples
 * can be checked after a pass. The tests cover a measuring pass, the failure-report policy, sample
 * filtering, the connected mode that reads only the cache, damaged cache files, and payloads
 * without a lines array.
 */
#include "app/backend/lines/local_latencies.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/backend/lines/probe_report.h"
#include "app/backend/lines/tests/loopback_peers.h"
#include "app/backend/lines/tests/temp_dir.h"
#include "app/core/smart_pool.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A cache in a temporary file and a recorder of reports.
struct Harness {
  testing::TempDir dir;
  std::filesystem::path file = dir.path() / "local-latencies.json";
  LocalLatencyCache cache{[this] { return std::optional<std::filesystem::path>(file); }};
  // Reports are appended under the mutex, so the recorder does not depend on which thread calls
  // it.
  std::mutex reports_mutex;
  std::vector<json> reports;

  LatencyProbeOptions options() {
    LatencyProbeOptions o;
    o.cache = &cache;
    o.report = [this](json samples) {
      std::lock_guard guard(reports_mutex);
      reports.push_back(std::move(samples));
    };
    return o;
  }
  json cache_file() { return json::parse(testing::read_text(file)); }
};

json account(json lines) { return {{"connection", {{"lines", std::move(lines)}}}}; }

// Sets the process-wide smart-pool policy for one test and restores the default on destruction.
// Without a guard, as in the first test, failure samples are sent.
class PolicyGuard {
 public:
  explicit PolicyGuard(bool report_failures) {
    quorvelin_core::smart_pool::set_active_policy(quorvelin_core::smart_pool::SmartPoolPolicy::from_smart_pool(
        json{{"features", {{"reportFailures", report_failures}}}}));
  }
  ~PolicyGuard() { quorvelin_core::smart_pool::set_active_policy({}); }
};

TEST(LocalLatencies, MeasuringPassWritesLinesCacheAndReport) {
  Harness h;
  // The cache starts with an entry for the CDN line and one for the line whose port is closed.
  testing::write_text(h.file, R"({"cdn-ref": 12, "closed": 44})");
  testing::OpenListener open;
  testing::ClosedPort closed;
  const std::string open_endpoint = "127.0.0.1:" + std::to_string(open.port());
  json payload = account(json::array({
      {{"id", "open"}, {"pingMs", 80}, {"endpoint", open_endpoint}},
      {{"id", "closed"}, {"host", "127.0.0.1"}, {"port", closed.port()}},
      {{"id", "nowhere"}, {"name", "no entry"}},
      {{"id", "cdn-ref"}, {"cdnEnabled", true}, {"pingMs", "35"}, {"endpoint", open_endpoint}},
      {{"id", "cdn-missing"}, {"protocol", "WS"}, {"endpoint", "EDGE.CDN.EXAMPLE:443"}, {"pingMs", 0}},
      7,
      {{"id", " spaced "}, {"connectUri", "vless://u@127.0.0.1:" + std::to_string(open.port()) + "?security=reality"}},
  }));
  // With force off and connected off, every non-CDN line that has an entry is measured.
  json lines = enrich_app_payload_with_local_latencies(payload, false, false, h.options())["connection"]["lines"];

  ASSERT_TRUE(lines[0]["pingMs"].is_number_unsigned());
  const auto open_ms = lines[0]["pingMs"].get<std::uint64_t>();
  EXPECT_GE(open_ms, 1u);
  EXPECT_EQ(lines[0]["localPingMs"], open_ms);
  EXPECT_EQ(lines[0]["cloudPingMs"], 80);
  EXPECT_EQ(lines[0]["latencySource"], "local_tcp");
  EXPECT_EQ(lines[0]["latencyLabel"], std::to_string(open_ms) + "ms");
  EXPECT_FALSE(lines[0].contains("latencyError") || lines[0].contains("latencyStatus"));

  // A failed line shows null latency and no "cloudPingMs", since it had no "pingMs"; its
  // remembered 44 is not shown.
  EXPECT_EQ(lines[1]["pingMs"], nullptr);
  EXPECT_EQ(lines[1]["localPingMs"], nullptr);
  EXPECT_FALSE(lines[1].contains("cloudPingMs"));
  EXPECT_EQ(lines[1]["latencySource"], "local_failed");
  EXPECT_EQ(lines[1]["latencyStatus"], "tcp_refused");
  EXPECT_EQ(lines[1]["latencyError"], "Connection refused");
  EXPECT_EQ(lines[1]["latencyLabel"], "未测速");

  EXPECT_EQ(lines[2]["latencyStatus"], "no_endpoint");
  EXPECT_EQ(lines[2]["latencyError"], "缺少线路入口");

  // A CDN line is not measured: the text "35" becomes the shown number 35, while "cloudPingMs"
  // keeps the original text.
  EXPECT_EQ(lines[3]["pingMs"], 35);
  EXPECT_EQ(lines[3]["cloudPingMs"], "35");
  EXPECT_EQ(lines[3]["localPingMs"], nullptr);
  EXPECT_EQ(lines[3]["latencySource"], "server");
  EXPECT_EQ(lines[3]["latencyLabel"], "35ms");
  EXPECT_EQ(lines[3]["statusLabel"], "云端参考");

  // A service value of 0 counts as missing, and no status label is added in that case.
  EXPECT_EQ(lines[4]["pingMs"], nullptr);
  EXPECT_EQ(lines[4]["cloudPingMs"], 0);
  EXPECT_EQ(lines[4]["latencySource"], "server_missing");
  EXPECT_EQ(lines[4]["latencyLabel"], "未测速");
  EXPECT_FALSE(lines[4].contains("statusLabel"));

  EXPECT_EQ(lines[5], 7);
  EXPECT_EQ(lines[6]["latencySource"], "local_tcp");

  // The CDN line's entry went; the failed line kept its earlier one.
  json file = h.cache_file();
  // Only successes are stored, under trimmed ids, so " spaced " is kept as "spaced".
  EXPECT_EQ(file, (json{{"closed", 44}, {"open", open_ms}, {"spaced", lines[6]["pingMs"]}}));
  EXPECT_EQ(testing::read_text(h.file).rfind("{\n  \"", 0), 0u);  // pretty-printed, two spaces

  // There is one report per pass, with samples in line order. CDN lines and the non-object entry
  // give none, and the sample id keeps its spaces.
  ASSERT_EQ(h.reports.size(), 1u);
  const json& samples = h.reports[0];
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0], (json{{"appVersion", "1.0.106"}, {"candidateId", "open"}, {"lineId", "open"}, {"ok", true},
                              {"pingMs", open_ms}, {"probeType", "tcp_connect"}, {"status", "success"},
                              {"switchReason", "periodic_probe"}}));
  EXPECT_EQ(samples[1], (json{{"appVersion", "1.0.106"}, {"candidateId", "closed"}, {"lineId", "closed"}, {"ok", false},
                              {"probeType", "tcp_connect"}, {"status", "tcp_refused"}, {"switchReason", "periodic_probe"}}));
  EXPECT_EQ(samples[2]["status"], "no_endpoint");
  EXPECT_EQ(samples[3]["lineId"], " spaced ");
}

TEST(LocalLatencies, FailuresAreReportedOnlyWhenThePolicyAsks) {
  Harness h;
  PolicyGuard policy(false);
  testing::OpenListener open;
  json payload = account(json::array({
      {{"id", "open"}, {"endpoint", "127.0.0.1:" + std::to_string(open.port())}},
      {{"id", "nowhere"}},
  }));
  // With failures off, only the success of "open" is sent.
  enrich_app_payload_with_local_latencies(payload, false, false, h.options());
  ASSERT_EQ(h.reports.size(), 1u);
  ASSERT_EQ(h.reports[0].size(), 1u);
  EXPECT_EQ(h.reports[0][0]["lineId"], "open");

  // Nothing to report: no report at all.
  enrich_app_payload_with_local_latencies(account(json::array({{{"id", "nowhere"}}})), false, false, h.options());
  // The count stays at one, so report was not called with an empty array.
  EXPECT_EQ(h.reports.size(), 1u);
}

TEST(LocalLatencies, ReportSamplesTakeOnlyPlausibleLatencies) {
  json lines = json::array({
      {{"id", "a"}, {"latencySource", "local_tcp"}, {"localPingMs", 10000}},
      {{"id", "b"}, {"latencySource", "local_tcp"}, {"localPingMs", 10001}},
      {{"id", "c"}, {"latencySource", "local_tcp"}, {"localPingMs", 0}},
      {{"lineId", "d"}, {"latencySource", "local_failed"}},
      {{"latencySource", "local_failed"}},
      {{"id", 5}, {"lineId", "f"}, {"latencySource", "local_tcp_cached"}, {"localPingMs", 5}},
  });
  // 10000 is inside the range, while 10001 and 0 are not. "d" is taken from "lineId" and, having
  // no status, is sent as "tcp_failed". The line with no id and the cached source give nothing.
  json samples = probe_report_samples(lines, true);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0]["pingMs"], 10000);
  EXPECT_EQ(samples[1]["lineId"], "d");
  EXPECT_EQ(samples[1]["status"], "tcp_failed");
}

TEST(LocalLatencies, ConnectedShowsRememberedValuesWithoutConnecting) {
  Harness h;
  testing::write_text(h.file, R"({"seen": 23})");
  testing::OpenListener open;
  const std::string endpoint = "127.0.0.1:" + std::to_string(open.port());
  json payload = account(json::array({
      {{"id", " seen "}, {"pingMs", 70}, {"endpoint", endpoint}},
      {{"id", "new"}, {"endpoint", endpoint}},
      {{"id", "cdn"}, {"cdnEnabled", true}, {"cloudPingMs", 41}},
  }));
  // Connected without force: values come from the cache only.
  json lines = enrich_app_payload_with_local_latencies(payload, false, true, h.options())["connection"]["lines"];
  // The id is trimmed for the lookup, so " seen " finds 23. The service's 70 moves to
  // "cloudPingMs", and "localPingMs" is null.
  EXPECT_EQ(lines[0], (json{{"id", " seen "}, {"pingMs", 23}, {"cloudPingMs", 70}, {"localPingMs", nullptr},
                            {"endpoint", endpoint}, {"latencySource", "local_tcp_cached"}, {"latencyLabel", "23ms"}}));
  EXPECT_EQ(lines[1]["pingMs"], nullptr);
  EXPECT_EQ(lines[1]["cloudPingMs"], nullptr);
  EXPECT_EQ(lines[1]["latencySource"], "local_tcp_cache_missing");
  EXPECT_EQ(lines[1]["latencyLabel"], "未测速");
  // For a CDN line without "pingMs", "cloudPingMs" supplies the shown 41.
  EXPECT_EQ(lines[2]["pingMs"], 41);
  EXPECT_EQ(lines[2]["latencySource"], "server");
  EXPECT_TRUE(h.reports.empty());
  // After a pause the listener must have seen no connection, which shows that connected mode never
  // opened the entries.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(open.drain(), 0);

  // A forced test measures even while connected.
  lines = enrich_app_payload_with_local_latencies(payload, true, true, h.options())["connection"]["lines"];
  EXPECT_EQ(lines[1]["latencySource"], "local_tcp");
  // The forced measurement is also stored in the cache.
  EXPECT_EQ(h.cache_file()["new"], lines[1]["pingMs"]);
}

TEST(LocalLatencies, CorruptOrOddCacheFilesReadAsEmpty) {
  // Broken JSON, a non-object, or a non-integer or negative value makes the whole file read as
  // empty. Even a valid "a": 1 next to "b": "2" is lost, and the next store rewrites the file with
  // only its own entry.
  for (const char* text : {"{not json", "[1, 2]", R"({"a": 1, "b": "2"})", R"({"a": -1})", ""}) {
    Harness h;
    testing::write_text(h.file, text);
    EXPECT_EQ(h.cache.lookup("a"), std::nullopt) << text;
    h.cache.store("fresh", 9);
    EXPECT_EQ(h.cache_file(), (json{{"fresh", 9}})) << text;
  }
  // A missing directory: an empty map, and stores are kept in memory only.
  LocalLatencyCache nowhere([] { return std::optional<std::filesystem::path>("/nonexistent-qv/local-latencies.json"); });
  nowhere.store("x", 5);
  // The store is kept in memory when the file cannot be written, and lookups trim the id.
  EXPECT_EQ(nowhere.lookup(" x "), 5u);
  // Blank and absent ids are ignored; removing "x" clears the in-memory value.
  nowhere.remove(std::string("  "));
  nowhere.remove(std::nullopt);
  nowhere.remove(std::string("x"));
  EXPECT_EQ(nowhere.lookup("x"), std::nullopt);
}

TEST(LocalLatencies, NoLinesArrayChangesNothing) {
  Harness h;
  for (const json& payload : {json::object(), json{{"connection", {{"lines", "x"}}}}, json("text")}) {
    // Without a lines array the payload comes back unchanged, even when forced, and nothing is
    // reported.
    EXPECT_EQ(enrich_app_payload_with_local_latencies(payload, true, false, h.options()), payload);
  }
  EXPECT_TRUE(h.reports.empty());
}

}  // namespace
}  // namespace qv::app::lines

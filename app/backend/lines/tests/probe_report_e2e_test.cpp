// The probe report reaches the service stand-in over real TLS, with its fixed
// headers, no session token, and only the samples the policy allows.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/backend/http/build_settings.h"
#include "app/backend/lines/local_latencies.h"
#include "app/backend/lines/probe_report.h"
#include "app/backend/lines/tests/loopback_peers.h"
#include "app/core/smart_pool.h"
#include "peers/service/test_service.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using qv::testing::RecordedRequest;
using qv::testing::TestService;

// Polls about 15 seconds (300 × 50 ms) and returns as soon as enough reports arrived. Otherwise it
// returns what was seen, so the caller's ASSERT_EQ shows the real count.
std::vector<RecordedRequest> wait_for_reports(const TestService& service, std::size_t count) {
  for (int i = 0; i < 300; ++i) {
    auto seen = service.requests_to("/api/app/probe-report");
    if (seen.size() >= count) return seen;
    std::this_thread::sleep_for(50ms);
  }
  return service.requests_to("/api/app/probe-report");
}

TEST(ProbeReport, ReachesTheServiceWithOnlyAllowedSamples) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);  // a proxy of the machine never sees loopback
  // The client's origin and trust anchors both come from the test service, so the report goes to
  // its TLS endpoint and is accepted under its own CA.
  TestService service;
  testing::OpenListener open;
  testing::ClosedPort closed;
  LocalLatencyCache cache([] { return std::optional<std::filesystem::path>(); });
  LatencyProbeOptions options;
  options.cache = &cache;
  http::ClientSettings client = http::default_client_settings();
  client.origin = service.origin();
  client.trust_anchors_pem = service.ca_pem();
  options.report_client = client;
  // Three lines give one success (open listener), one refusal (bound port with no listener), and
  // one line with no endpoint.
  json payload = {{"connection", {{"lines", {
      {{"id", "open"}, {"endpoint", "127.0.0.1:" + std::to_string(open.port())}},
      {{"id", "closed"}, {"endpoint", "127.0.0.1:" + std::to_string(closed.port())}},
      {{"id", "cdn"}, {"cdnEnabled", true}, {"pingMs", 30}},
  }}}}};

  json lines = enrich_app_payload_with_local_latencies(payload, false, false, options)["connection"]["lines"];
  // The report is polled for, not expected to be present at once when the pass returns.
  auto reports = wait_for_reports(service, 1);
  ASSERT_EQ(reports.size(), 1u);
  const RecordedRequest& report = reports[0];
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.header("x-pqs05-platform"), "macos");
  EXPECT_EQ(report.header("x-pqs05-app-token"), std::string(build::app_token()));
  EXPECT_EQ(report.header("x-pqs05-app-version"), "1.0.106");
  EXPECT_FALSE(report.has_header("authorization"));
  json common = {{"appVersion", "1.0.106"}, {"probeType", "tcp_connect"}, {"switchReason", "periodic_probe"}};
  json ok = common, failed = common;
  // pingMs is copied from the enriched line because the measured value differs between runs.
  ok.update(json{{"candidateId", "open"}, {"lineId", "open"}, {"ok", true}, {"pingMs", lines[0]["pingMs"]}, {"status", "success"}});
  failed.update(json{{"candidateId", "closed"}, {"lineId", "closed"}, {"ok", false}, {"status", "tcp_refused"}});
  // The whole body must match exactly: two samples in line order, and none for the line without an
  // endpoint.
  EXPECT_EQ(json::parse(report.body), (json{{"samples", {ok, failed}}}));

  // With failure reports switched off by the policy, only the success goes.
  quorvelin_core::smart_pool::set_active_policy(quorvelin_core::smart_pool::SmartPoolPolicy::from_smart_pool(
      json{{"features", {{"reportFailures", false}}}}));
  // Same payload again, this time with the policy that turns off failure reports.
  enrich_app_payload_with_local_latencies(payload, false, false, options);
  // Resets to the default policy right after the pass, so later tests do not inherit
  // reportFailures=false.
  quorvelin_core::smart_pool::set_active_policy({});
  reports = wait_for_reports(service, 2);
  ASSERT_EQ(reports.size(), 2u);
  json second = json::parse(reports[1].body);
  // Only the open line's success is sent; the refused line is left out.
  ASSERT_EQ(second["samples"].size(), 1u);
  EXPECT_EQ(second["samples"][0]["lineId"], "open");
}

TEST(ProbeReport, AnUnreachableServiceIsDroppedQuietly) {
  testing::ClosedPort nowhere;
  http::ClientSettings client = http::default_client_settings();
  // The port is bound but not listening, so the connection is refused at once instead of reaching
  // any server.
  client.origin = "https://127.0.0.1:" + std::to_string(nowhere.port());
  const auto started = std::chrono::steady_clock::now();
  report_local_latencies(json::array({{{"lineId", "a"}}}), client);  // no throw, no hang
  // The 30-second bound separates "returns after a refusal" from hanging; it does not measure
  // speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace qv::app::lines

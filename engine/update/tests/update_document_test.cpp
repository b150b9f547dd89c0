/*
 * Pins the exact JSON text of update failures and success reports: compact, with keys in sorted
 * order, one fixed message per failure kind, and null or empty values where data is absent. Also
 * checks how start errors map onto failure kinds, both for configuration and for per-pool
 * verification. The code and message table walks kinds by their underlying number, so it fixes the
 * enum's order as well as its text.
 */
#include <gtest/gtest.h>

#include "update/update_failure.h"
#include "update/update_report.h"

namespace qc::update {
namespace {

using K = UpdateFailureKind;

// restartReason is written only for restart_required, and pool only when a pool was given.
TEST(UpdateFailure, DocumentsAreCompactWithSortedKeys) {
  struct Case {
    UpdateFailure failure;
    const char* want;
  } cases[] = {
      {UpdateFailure::of(K::invalid_handle),
       R"({"error":{"code":"invalid_handle","message":"QuorCore runtime handle is invalid"},"ok":false})"},
      {UpdateFailure::restart(RestartReason::unrouted_runtime),
       R"({"error":{"code":"restart_required","message":"This change needs a new QuorCore connection","restartReason":"unrouted_runtime"},"ok":false})"},
      {UpdateFailure::restart(RestartReason::tunnel_settings),
       R"({"error":{"code":"restart_required","message":"This change needs a new QuorCore connection","restartReason":"tunnel_settings"},"ok":false})"},
      {UpdateFailure::for_pool(K::exit_country_mismatch, "main"),
       R"({"error":{"code":"exit_country_mismatch","message":"QuorCore found no endpoint exiting in the selected country","pool":"main"},"ok":false})"},
      // A reason on any other kind is not shown.
      {UpdateFailure{K::superseded, RestartReason::tunnel_settings, std::nullopt},
       R"({"error":{"code":"superseded","message":"A newer QuorCore connection update replaced this one"},"ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.failure.to_json(), c.want);
}

TEST(UpdateFailure, CodeAndMessageTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"invalid_handle", "QuorCore runtime handle is invalid"},
      {"not_running", "QuorCore runtime is not running"},
      {"invalid_configuration", "QuorCore runtime configuration is invalid"},
      {"unsupported_profile", "QuorCore has no supported direct candidate"},
      {"restart_required", "This change needs a new QuorCore connection"},
      {"connection_failed", "QuorCore could not verify the updated endpoints"},
      {"exit_country_mismatch", "QuorCore found no endpoint exiting in the selected country"},
      {"update_timed_out", "QuorCore connection update timed out"},
      {"cancelled", "QuorCore connection update was cancelled"},
      {"superseded", "A newer QuorCore connection update replaced this one"},
      {"runtime_stopping", "QuorCore runtime stopped during the update"},
      {"internal_error", "QuorCore encountered an internal error"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Casting i to a kind ties row i to enumerator i, so reordering the enum fails here.
    EXPECT_EQ(failure_code(static_cast<K>(i)), rows[i].first);
    EXPECT_EQ(failure_message(static_cast<K>(i)), rows[i].second);
  }
}

TEST(UpdateFailure, StartErrorMapping) {
  using S = runtime::StartError;
  // Only unsupported_profile keeps its own kind as a configuration failure. As a verification
  // failure, exit_country_mismatch and startup_timed_out get their own kinds and every other error
  // becomes connection_failed, always carrying the pool tag.
  for (int i = 0; i < runtime::kStartErrorCount; ++i) {
    const auto e = static_cast<S>(i);
    EXPECT_EQ(configuration_failure(e).kind,
              e == S::unsupported_profile ? K::unsupported_profile : K::invalid_configuration);
    const auto v = verification_failure(e, "video");
    EXPECT_EQ(v.pool, "video");
    EXPECT_EQ(v.kind, e == S::exit_country_mismatch ? K::exit_country_mismatch
                      : e == S::startup_timed_out   ? K::update_timed_out
                                                    : K::connection_failed);
  }
}

TEST(UpdateFailure, BadUtf8PoolTagDoesNotThrow) {
  // The tag holds a byte that is not valid UTF-8. Serializing must not throw, and only the text
  // before that byte is required.
  const auto text = UpdateFailure::for_pool(K::connection_failed, "p\xff").to_json();
  EXPECT_NE(text.find(R"("pool":"p)"), std::string::npos);
}

TEST(UpdateReport, KeysAreByteExact) {
  ReportInputs in;
  in.handle = 7;
  in.generation = 3;
  // The active candidate has no exit country, so exitCountryCode is null even though
  // mainExitCountryCode is DE; the two keys do not depend on each other.
  in.active = runtime::CandidateIdentity{"cand-1", "eg-1", std::nullopt};
  in.main_exit_country_code = "DE";
  in.pools = nlohmann::json::array({nlohmann::json{{"tag", "main"}}});
  in.route_mode = "global";
  Changes ch;
  ch.reused = {"main"};
  ch.verified = {"video"};
  ch.dropped = {"games"};
  ch.removed = {"old"};
  ch.closed_tcp_sessions = 4;
  ch.closed_udp_flows = 2;
  ch.rule_package_updated = true;
  // The expected text is one line with keys in byte order, so any change to a key's name or place
  // shows up here.
  EXPECT_EQ(report_text(report_json(in, ch)),
            R"({"candidateId":"cand-1","closedTcpSessions":4,"closedUdpFlows":2,)"
            R"("droppedPools":["games"],"egressId":"eg-1","engine":"quorcore",)"
            R"("exitCountryCode":null,"generation":3,"handle":7,"mainExitCountryCode":"DE",)"
            R"("ok":true,"pools":[{"tag":"main"}],"removedPools":["old"],"reusedPools":["main"],)"
            R"("routeMode":"global","rulePackageUpdated":true,"verifiedPools":["video"]})");

  // No active member: its three keys are null; empty lists stay arrays.
  EXPECT_EQ(report_text(report_json(ReportInputs{}, Changes{})),
            R"({"candidateId":null,"closedTcpSessions":0,"closedUdpFlows":0,"droppedPools":[],)"
            R"("egressId":null,"engine":"quorcore","exitCountryCode":null,"generation":0,)"
            R"("handle":0,"mainExitCountryCode":null,"ok":true,"pools":[],"removedPools":[],)"
            R"("reusedPools":[],"routeMode":"rule","rulePackageUpdated":false,"verifiedPools":[]})");
}

}  // namespace
}  // namespace qc::update

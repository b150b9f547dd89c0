/*
 * Checks the fingerprints that decide what an update may keep, and the plan that matches planned
 * pools to live ones. Shared settings mark changes that need a new connection; the preparation
 * fingerprint marks changes that force every candidate to be prepared again; the startup wait
 * touches neither. A pool is reused only when a live pool has the same tag and fingerprint; the
 * plan lists which planned pools to verify, which live tags they replace and which live tags
 * disappear.
 */
#include <gtest/gtest.h>

#include "update/update_plan.h"

namespace qc::update {
namespace {

// Only the id varies between these candidates, so fingerprints differ only by candidate set.
runtime::CandidateStartConfig cand(const char* id) { return {id, "eg", "uri", "addr", {}, {}}; }

runtime::StartConfig base_config() {
  runtime::StartConfig c;
  c.timeout = {5000, 7000, 30000};
  c.tun.mtu = 1500;
  c.tun.udp_session_idle_ms = 60000;
  return c;
}

TEST(UpdateFingerprints, SharedSettingsTouchTheTunnel) {
  using Edit = void (*)(runtime::StartConfig&);
  struct Case {
    const char* name;
    Edit edit;
    bool shared_changes;
    bool preparation_changes;
  } cases[] = {
      {"mtu", [](auto& c) { c.tun.mtu = 1400; }, true, false},
      {"max tcp sessions", [](auto& c) { c.tun.max_tcp_sessions = 9; }, true, false},
      {"send buffer", [](auto& c) { c.tun.tcp_send_buffer_bytes = 9; }, true, false},
      {"udp idle", [](auto& c) { c.tun.udp_session_idle_ms = 1; }, true, false},
      {"idle", [](auto& c) { c.timeout.idle_ms = 1; }, true, true},
      {"connect", [](auto& c) { c.timeout.connect_ms = 1; }, true, true},
      {"dns peer", [](auto& c) { c.virtual_dns_peer = "10.0.0.1"; }, true, false},
      {"handshake", [](auto& c) { c.timeout.handshake_ms = 1; }, false, true},
      {"padding", [](auto& c) { c.initial_padding_bytes = 16; }, false, true},
      {"reality version", [](auto& c) { c.reality_client_version = {1, 2, 3}; }, false, true},
      {"startup wait", [](auto& c) { c.startup_wait_ms = 100; }, false, false},
  };
  const auto before = base_config();
  // Each case changes one field from the base config. Idle and connect time-outs move both
  // fingerprints, while the startup wait moves neither.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto after = before;
    c.edit(after);
    EXPECT_EQ(SharedSettings::of(before) != SharedSettings::of(after), c.shared_changes);
    EXPECT_EQ(PreparationFingerprint::of(before) != PreparationFingerprint::of(after),
              c.preparation_changes);
  }
  // One address in two families differs; the same address in two spellings does not.
  auto v4 = before, mapped = before, v6a = before, v6b = before;
  v4.virtual_dns_peer = "1.2.3.4";
  mapped.virtual_dns_peer = "::ffff:1.2.3.4";
  v6a.virtual_dns_peer = "fd00::1";
  v6b.virtual_dns_peer = "fd00:0::0001";
  EXPECT_NE(SharedSettings::of(v4), SharedSettings::of(mapped));
  EXPECT_EQ(SharedSettings::of(v6a), SharedSettings::of(v6b));
}

TEST(UpdateFingerprints, PoolFingerprintIgnoresCandidateOrderAndNonDefaultCountry) {
  const auto prep = PreparationFingerprint::of(base_config());
  // Candidate order never matters. The exit country is ignored for a non-main pool but counted for
  // the main pool, and the main flag itself changes the fingerprint.
  EXPECT_EQ(PoolFingerprint::of({cand("a"), cand("b")}, false, prep, std::nullopt),
            PoolFingerprint::of({cand("b"), cand("a")}, false, prep, "DE"));
  EXPECT_NE(PoolFingerprint::of({cand("a")}, true, prep, std::nullopt),
            PoolFingerprint::of({cand("a")}, true, prep, "DE"));
  EXPECT_NE(PoolFingerprint::of({cand("a")}, true, prep, std::nullopt),
            PoolFingerprint::of({cand("a")}, false, prep, std::nullopt));
}

TEST(UpdatePlan, ReuseVerifyReplaceRemove) {
  const auto prep = PreparationFingerprint::of(base_config());
  auto key = [&](const char* tag, const char* id) {
    return PoolKey{tag, PoolFingerprint::of({cand(id)}, false, prep, std::nullopt)};
  };
  // The live pools are main, video and old; the planned pools are new, main and a video backed by
  // a different candidate.
  const std::vector<PoolKey> live{key("main", "m"), key("video", "v"), key("old", "o")};
  const std::vector<PoolKey> planned{key("new", "n"), key("main", "m"), key("video", "v2")};
  const auto plan = plan_update(planned, live);
  // Steps follow the planned order. new is verified (planned index 0); main reuses live index 0;
  // video's fingerprint changed, so it is verified and listed as replacing the live video; old is
  // absent from the plan, so it is removed.
  ASSERT_EQ(plan.steps.size(), 3u);
  EXPECT_FALSE(plan.steps[0].reuse);
  EXPECT_EQ(plan.steps[0].planned_index, 0u);
  EXPECT_TRUE(plan.steps[1].reuse);
  EXPECT_EQ(plan.steps[1].live_index, 0u);
  EXPECT_FALSE(plan.steps[2].reuse);
  EXPECT_EQ(plan.to_verify, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(plan.replaced, (std::set<std::string>{"video"}));
  EXPECT_EQ(plan.removed, (std::vector<std::string>{"old"}));

  // Planning the live pools against themselves leaves nothing to verify, replace or remove.
  const auto same = plan_update(live, live);
  EXPECT_TRUE(same.to_verify.empty());
  EXPECT_TRUE(same.removed.empty());
  EXPECT_TRUE(same.replaced.empty());
}

}  // namespace
}  // namespace qc::update

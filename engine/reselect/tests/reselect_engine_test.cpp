/*
 * Exercises ReselectEngine through its public calls: tick judges the samples in the window and
 * returns a probe plan or nothing, on_probe turns plan-ordered outcomes into stay, confirming or
 * switch_to, and on_switched and reset move the state those rules read. Most tests build
 * parameters with eager(), which zeroes the quiet times, and samples with run_of, one per
 * millisecond. Expectations sit on the edges of each rule, such as 350 against 349 ms over a 100
 * ms baseline, improvement thresholds, back-off end times and the hourly switch cap, plus the
 * median and saturation helpers.
 */
#include "reselect/reselect_engine.h"

#include <gtest/gtest.h>

#include <limits>

namespace qc::reselect {
namespace {

// Sample type handed to tick: candidate index, when it was taken, how long it took and whether it
// succeeded.
struct Sample {
  std::uint64_t index;
  std::uint64_t at_ms;
  std::uint32_t duration_ms;
  bool success;
};

using Plan = std::optional<std::vector<std::uint64_t>>;
using Kind = Decision::Kind;

// Quiet times off so one tick shows the rule under test.
ReselectParameters eager() {
  ReselectParameters p;
  p.sustain_ms = 0;
  p.startup_dwell_ms = 0;
  p.switch_dwell_ms = 0;
  return p;
}

// Lets tests write candidate lists inline; the engine takes them as a vector.
std::vector<CandidateMeta> metas(std::initializer_list<CandidateMeta> list) { return list; }
// Country defaults to none, which the scope test uses for a candidate with no known country.
CandidateMeta meta(const char* egress, std::optional<std::string> country = std::nullopt) {
  return {egress, std::move(country)};
}

// `count` samples of candidate `index`, one per millisecond from `from`.
std::vector<Sample> run_of(std::uint64_t index, std::uint64_t from, std::size_t count,
                           std::uint32_t ms, std::size_t failures = 0) {
  std::vector<Sample> out;
  // Sample i is at from + i; the first `failures` samples fail, so run_of(0, 0, 6, 100, 2) gives
  // two failures then four successes.
  for (std::size_t i = 0; i < count; ++i) out.push_back({index, from + i, ms, i >= failures});
  return out;
}

TEST(ReselectArithmetic, MedianAndSaturation) {
  struct Case {
    std::vector<std::uint32_t> times;
    std::uint32_t want;
  } cases[] = {{{}, 0}, {{5}, 5}, {{1, 2}, 2}, {{3, 1, 2}, 2}, {{4, 1, 3, 2}, 3}, {{7, 7, 1}, 7}};
  for (const auto& c : cases) EXPECT_EQ(median(c.times), c.want);
  constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
  // 3 - 5 stops at 0 and (max - 1) + 5 stops at the u64 maximum.
  EXPECT_EQ(sat_sub(3, 5), 0u);
  EXPECT_EQ(sat_add(max64 - 1, 5), max64);
  EXPECT_EQ(cap_u32(max64), std::numeric_limits<std::uint32_t>::max());
}

TEST(ReselectEngine, DegradationRules) {
  // Each case: 8 baseline samples at `base` ms first (when base > 0), then the
  // window under test; does the tick probe?
  struct Case {
    const char* name;
    std::uint32_t base;
    std::size_t count;
    std::uint32_t ms;
    std::size_t failures;
    bool probes;
  } cases[] = {
      {"too few samples", 100, 5, 5000, 0, false},
      {"slow at the threshold", 100, 6, 350, 0, true},
      {"one below the threshold", 100, 6, 349, 0, false},
      {"two of six failed", 100, 6, 100, 2, true},
      {"one of six failed", 100, 6, 100, 1, false},
      {"absolute without a baseline", 0, 6, 2500, 0, true},
      {"below absolute without a baseline", 0, 6, 2499, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Candidates 0 and 1, active 0, created at time 0; eager() leaves no dwell to delay a probe.
    ReselectEngine engine(eager(), ReselectScope::any, metas({meta("a"), meta("b")}), 0, 0);
    std::uint64_t now = 1000;
    if (c.base > 0) {
      // Eight healthy samples at base ms set the baseline to base, as the next assertion checks;
      // healthy samples give no plan.
      EXPECT_FALSE(engine.tick(now, 0, run_of(0, 0, 8, c.base)));
      ASSERT_EQ(engine.baseline(), c.base);
    }
    // Baseline samples age out of the window; only the case's run is judged.
    now = 200'000;
    // The run starts 100 ms before now, so all of it is in the window: over a 100 ms baseline 350
    // ms degrades and 349 does not, two failures of six degrade and one does not, and with no
    // baseline 2500 ms is the absolute limit.
    const auto plan = engine.tick(now, 0, run_of(0, now - 100, c.count, c.ms, c.failures));
    EXPECT_EQ(plan.has_value(), c.probes);
    if (c.probes) {
      // A plan lists the active candidate first, then the contenders.
      EXPECT_EQ(*plan, (std::vector<std::uint64_t>{0, 1}));
    }
    // With no sustain time, degradation is marked exactly when the tick probes.
    EXPECT_EQ(engine.degraded_since().has_value(), c.probes);
  }
}

TEST(ReselectEngine, HealthyMedianLowersBaselineAndClearsDegradation) {
  auto p = eager();
  // A 50 s sustain keeps the degraded tick from probing, so the test can watch the mark set and
  // clear without a plan.
  p.sustain_ms = 50'000;
  ReselectEngine engine(p, ReselectScope::any, metas({meta("a"), meta("b")}), 0, 0);
  EXPECT_FALSE(engine.tick(100, 0, run_of(0, 0, 8, 200)));
  ASSERT_EQ(engine.baseline(), 200u);
  // A 3000 ms median against the 200 ms baseline marks degradation at this tick's time, 200 000.
  EXPECT_FALSE(engine.tick(200'000, 0, run_of(0, 199'000, 6, 3000)));
  EXPECT_EQ(engine.degraded_since(), 200'000u);
  // A healthy median of 150, below the 200 baseline, lowers the baseline and clears the degraded
  // mark.
  EXPECT_FALSE(engine.tick(400'000, 0, run_of(0, 399'000, 6, 150)));
  EXPECT_EQ(engine.baseline(), 150u);
  EXPECT_FALSE(engine.degraded_since());
}

TEST(ReselectEngine, QuietTimesHoldProbing) {
  // sustain 120 s, startup dwell 300 s: a degraded candidate is first probed
  // once both have passed.
  ReselectParameters p;
  ReselectEngine engine(p, ReselectScope::any, metas({meta("a"), meta("b")}), 0, 0);
  auto slow_at = [](std::uint64_t now) { return run_of(0, now - 10, 6, 3000); };
  // The first slow tick only marks degradation at 15 000.
  EXPECT_FALSE(engine.tick(15'000, 0, slow_at(15'000)));
  EXPECT_EQ(engine.degraded_since(), 15'000u);
  EXPECT_FALSE(engine.tick(135'000, 0, slow_at(135'000)));  // sustained, still in dwell
  EXPECT_FALSE(engine.tick(299'999, 0, slow_at(299'999)));
  // At 300 000 degradation has lasted 285 s, past the 120 s sustain, and activation at 0 is 300 s
  // old, so both holds are over and a plan appears.
  EXPECT_TRUE(engine.tick(300'000, 0, slow_at(300'000)));
  // The samples before the activation never count: a new active index restarts the watch.
  EXPECT_FALSE(engine.tick(300'001, 1, run_of(1, 0, 6, 3000)));
  EXPECT_EQ(engine.current(), 1u);
  // A changed active index takes the tick time as activation, restarting the startup dwell from
  // 300 001.
  EXPECT_EQ(engine.activated_at(), 300'001u);
  EXPECT_FALSE(engine.degraded_since());
}

TEST(ReselectEngine, PlanOrderScopesAndLimit) {
  // current a/DE; b same egress, c same country, d other country, e no country.
  const auto pool = metas({meta("a", "DE"), meta("b", "FR"), meta("a", "DE"), meta("c", "DE"),
                           meta("d", "FR"), meta("e")});
  struct Case {
    ReselectScope scope;
    std::uint64_t max_probe;
    Plan want;
  } cases[] = {
      {ReselectScope::egress, 6, std::vector<std::uint64_t>{0, 2}},
      {ReselectScope::country, 6, std::vector<std::uint64_t>{0, 2, 3}},
      {ReselectScope::any, 6, std::vector<std::uint64_t>{0, 2, 3, 1, 4, 5}},
      {ReselectScope::any, 2, std::vector<std::uint64_t>{0, 2, 3}},
      {ReselectScope::off, 6, std::nullopt},
  };
  // Index 0 is current a/DE; 2 shares its egress, 3 only its country, 1 and 4 are another country
  // and 5 has none.
  for (const auto& c : cases) {
    auto p = eager();
    p.max_probe_candidates = c.max_probe;
    ReselectEngine engine(p, c.scope, pool, 0, 0);
    // Plans run active, then same egress, then same country, then the rest by index;
    // max_probe_candidates counts contenders only, so a limit of 2 gives 0, 2, 3, and scope off
    // never plans.
    EXPECT_EQ(engine.tick(10'000, 0, run_of(0, 9000, 6, 3000)), c.want);
  }
}

TEST(ReselectEngine, NoEligibleCandidateBacksOffOnlyWithTwoOrMore) {
  ReselectEngine single(eager(), ReselectScope::any, metas({meta("a")}), 0, 0);
  // With one candidate nothing can contend, and the back-off stays 0.
  EXPECT_FALSE(single.tick(10'000, 0, run_of(0, 9000, 6, 3000)));
  EXPECT_EQ(single.backoff_until(), 0u);

  ReselectEngine egress_only(eager(), ReselectScope::egress, metas({meta("a"), meta("b")}), 0, 0);
  EXPECT_FALSE(egress_only.tick(10'000, 0, run_of(0, 9000, 6, 3000)));
  // Two candidates but none in egress scope: a back-off of 600 000 ms starts at the tick at 10
  // 000.
  EXPECT_EQ(egress_only.backoff_until(), 610'000u);
  // 609 999 is still inside the back-off, so even degraded samples get no plan.
  EXPECT_FALSE(egress_only.tick(609'999, 0, run_of(0, 609'000, 6, 3000)));
}

TEST(ReselectEngine, ImprovementThresholds) {
  // current a at `current_ms`; contender 1 same egress, 2 other egress.
  struct Case {
    const char* name;
    bool current_passed;
    std::uint32_t current_ms;
    std::vector<ProbeOutcome> others;
    Decision want;
  } cases[] = {
      {"same egress at exactly 25% and 100 ms", true, 400, {{1, true, 300}}, {Kind::confirming, 1}},
      {"same egress one ms short", true, 400, {{1, true, 301}}, {Kind::stay, 0}},
      {"same egress percent met, gain short", true, 100, {{1, true, 75}}, {Kind::stay, 0}},
      {"cross needs 40%", true, 1000, {{2, true, 601}}, {Kind::stay, 0}},
      {"cross at 40% and 400 ms", true, 1000, {{2, true, 600}}, {Kind::confirming, 2}},
      {"same egress preferred over faster cross", true, 1000, {{1, true, 700}, {2, true, 100}},
       {Kind::confirming, 1}},
      {"failed contenders ignored", true, 1000, {{1, false, 1}}, {Kind::stay, 0}},
      {"current failed: any passing contender", false, 100, {{2, true, 5000}}, {Kind::confirming, 2}},
      {"unknown index ignored", false, 100, {{9, true, 1}}, {Kind::stay, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Candidate 1 shares current 0's egress and 2 does not; same egress must be at least 25% and
    // 100 ms faster, other egress 40% and 400 ms, both inclusive, so 400 against 300 confirms and
    // 301 stays, while 100 against 75 meets 25% but gains only 25 ms.
    ReselectEngine engine(eager(), ReselectScope::any,
                          metas({meta("a"), meta("a"), meta("b")}), 0, 0);
    // Outcome 0 is the current candidate, as in a real plan, followed by the case's contenders.
    std::vector<ProbeOutcome> outcomes{{0, c.current_passed, c.current_ms}};
    outcomes.insert(outcomes.end(), c.others.begin(), c.others.end());
    const auto got = engine.on_probe(5000, outcomes);
    EXPECT_EQ(got, c.want);
    if (got.kind == Kind::stay) {
      // Each stay starts the 600 000 ms back-off from on_probe's time 5000.
      EXPECT_EQ(engine.backoff_until(), 605'000u);
    }
  }
}

TEST(ReselectEngine, TieGoesToLowerIndex) {
  ReselectEngine engine(eager(), ReselectScope::any, metas({meta("a"), meta("a"), meta("a")}), 0,
                        0);
  // Candidates 1 and 2 pass at 50 ms each; 1 wins by lower index although 2 comes first in the
  // outcomes.
  EXPECT_EQ(engine.on_probe(1, {{0, false, 0}, {2, true, 50}, {1, true, 50}}),
            (Decision{Kind::confirming, 1}));
}

TEST(ReselectEngine, ConfirmationRounds) {
  const auto pool = metas({meta("a"), meta("a"), meta("a")});
  // confirm_rounds of 0 and 1 both switch on the first winning round.
  for (std::uint32_t rounds : {0u, 1u}) {
    auto p = eager();
    p.confirm_rounds = rounds;
    ReselectEngine engine(p, ReselectScope::any, pool, 0, 0);
    EXPECT_EQ(engine.on_probe(1, {{0, false, 0}, {1, true, 10}}), (Decision{Kind::switch_to, 1}));
  }
  // With default parameters the same winner must come out of two rounds before a switch_to, as the
  // rest of the test shows.
  ReselectEngine engine(eager(), ReselectScope::any, pool, 0, 0);
  const auto slow = run_of(0, 0, 6, 3000);
  ASSERT_TRUE(engine.tick(10, 0, slow));
  EXPECT_EQ(engine.on_probe(10, {{0, false, 0}, {1, true, 10}}), (Decision{Kind::confirming, 1}));
  EXPECT_FALSE(engine.tick(20'009, 0, slow));  // round gap not over
  // 20 010 is 20 000 ms after the round at 10, the first tick the round gap allows.
  ASSERT_TRUE(engine.tick(20'010, 0, slow));
  // A different winner restarts the count.
  EXPECT_EQ(engine.on_probe(20'010, {{0, false, 0}, {2, true, 10}}),
            (Decision{Kind::confirming, 2}));
  // The new winner 2 starts its own count at one round.
  EXPECT_EQ(engine.confirming_rounds(), 1u);
  ASSERT_TRUE(engine.tick(40'010, 0, slow));
  EXPECT_EQ(engine.on_probe(40'010, {{0, false, 0}, {2, true, 10}}),
            (Decision{Kind::switch_to, 2}));
  // A switch_to ends confirmation, leaving no candidate being confirmed.
  EXPECT_FALSE(engine.confirming_index());
}

TEST(ReselectEngine, SwitchDwellReturnHoldAndHourlyCap) {
  auto p = eager();
  p.confirm_rounds = 1;
  p.switch_dwell_ms = 1000;
  ReselectEngine engine(p, ReselectScope::any, metas({meta("a"), meta("a"), meta("a")}), 0, 0);
  auto slow = [](std::uint64_t index, std::uint64_t now) { return run_of(index, now - 10, 6, 3000); };

  // Switching 0 to 1 at 100 makes 1 current, starts the 1000 ms switch dwell and puts 0 on return
  // hold.
  engine.on_switched(100, 0, 1);
  EXPECT_EQ(engine.current(), 1u);
  // The dwell ends at 100 + 1000 = 1100, so 1099 is still inside it.
  EXPECT_FALSE(engine.tick(1099, 1, slow(1, 1099)));  // switch dwell
  // Candidate 0 is on return hold: only 2 is probed, and 0 never wins.
  EXPECT_EQ(engine.tick(1100, 1, slow(1, 1100)), (std::vector<std::uint64_t>{1, 2}));
  // 0 passing faster still cannot win while on return hold, so the decision is stay.
  EXPECT_EQ(engine.on_probe(1100, {{1, false, 0}, {0, true, 1}}), (Decision{Kind::stay, 0}));

  engine.reset(1, 2000);  // network change: back-off cleared, switch times kept
  engine.on_switched(2000, 1, 2);
  // The switches at 100 and 2000 both fall within one hour.
  ASSERT_EQ(engine.switch_times().size(), 2u);
  // Two switches this hour: no probing until the first is an hour old.
  EXPECT_FALSE(engine.tick(3'600'099, 2, slow(2, 3'600'099)));
  // At 3 600 100 the switch at 100 is an hour old and drops out, leaving one; 0 is back in the
  // plan after current 2, in index order.
  EXPECT_EQ(engine.tick(3'600'100, 2, slow(2, 3'600'100)), (std::vector<std::uint64_t>{2, 0, 1}));
  EXPECT_EQ(engine.switch_times().size(), 1u);
}

TEST(ReselectEngine, ExtremeTimesSaturate) {
  constexpr auto max64 = std::numeric_limits<std::uint64_t>::max();
  auto p = eager();
  p.no_better_backoff_ms = max64;
  p.degrade_absolute_ms = max64;  // capped to u32: only a u32-max median is absolute
  ReselectEngine engine(p, ReselectScope::any, metas({meta("a"), meta("b")}), 0, 0);
  // Only the passing current outcome, so stay, and (max64 - 5) plus the back-off saturates to
  // max64.
  EXPECT_EQ(engine.on_probe(max64 - 5, {{0, true, 10}}), (Decision{Kind::stay, 0}));
  EXPECT_EQ(engine.backoff_until(), max64);
  ReselectEngine fresh(p, ReselectScope::any, metas({meta("a"), meta("b")}), 0, 0);
  // Without a baseline, a median equal to the u32 maximum meets the capped absolute threshold, so
  // this run is degraded and probed.
  EXPECT_TRUE(fresh.tick(10, 0, run_of(0, 0, 6, std::numeric_limits<std::uint32_t>::max())));
}

}  // namespace
}  // namespace qc::reselect

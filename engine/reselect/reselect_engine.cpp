/*
 * Decides for one pool when to probe other candidates and which one to switch to. tick checks the
 * active candidate's recent samples against a baseline and failure rate and, once degradation has
 * lasted and no gate blocks, returns a probe plan. The monitor probes that plan and passes the
 * outcomes to on_probe, which may need several agreeing rounds before answering switch_to. After
 * switching, the monitor calls on_switched, which starts a new dwell and holds the old candidate
 * out for a while.
 */
#include "reselect/reselect_engine.h"

#include <algorithm>
#include <tuple>

namespace qc::reselect {

ReselectEngine::ReselectEngine(const ReselectParameters& params, ReselectScope scope,
                               std::vector<CandidateMeta> metas, std::uint64_t active,
                               std::uint64_t now)
    : params_(params), scope_(scope), metas_(std::move(metas)) {
  // A new engine watches its first candidate under the startup dwell.
  watch(active, now, params_.startup_dwell_ms);
}

// Clears only per-activation state; backoff, the return hold and the switch history carry over.
void ReselectEngine::watch(std::uint64_t active, std::uint64_t now, std::uint64_t dwell) {
  current_ = active;
  activated_at_ = now;
  dwell_ = dwell;
  baseline_.reset();
  degraded_since_.reset();
  confirming_.reset();
}

// Also clears the backoff and the return hold, but keeps switch_times_, so the hourly cap still
// counts earlier switches.
void ReselectEngine::reset(std::uint64_t active, std::uint64_t now) {
  watch(active, now, params_.startup_dwell_ms);
  backoff_until_ = 0;
  return_hold_.reset();
}

Relation ReselectEngine::relation(std::uint64_t index) const {
  // An unknown index is never same egress or same country.
  if (current_ >= metas_.size() || index >= metas_.size()) return Relation::other;
  const auto& cur = metas_[current_];
  const auto& other = metas_[index];
  // Egress is compared first, so a shared egress wins over a shared country; two missing country
  // codes never match.
  if (cur.egress_id == other.egress_id) return Relation::same_egress;
  if (cur.exit_country_code && other.exit_country_code &&
      *cur.exit_country_code == *other.exit_country_code) {
    return Relation::same_country;
  }
  return Relation::other;
}

bool ReselectEngine::scope_allows(Relation relation) const noexcept {
  // A relation passes only if its number is below the scope's: a scope numbered 2 admits
  // same_egress (0) and same_country (1).
  return static_cast<std::uint8_t>(relation) < static_cast<std::uint8_t>(scope_);
}

bool ReselectEngine::held(std::uint64_t index, std::uint64_t now) const noexcept {
  // The candidate switched away from stays excluded until return_hold_ms after the switch.
  return return_hold_ && return_hold_->index == index &&
         now < sat_add(return_hold_->at, params_.return_hold_ms);
}

bool ReselectEngine::begin_tick(std::uint64_t now, std::uint64_t active) {
  if (scope_ == ReselectScope::off || active >= metas_.size()) return false;
  // A switch made outside the engine restarts watching under the startup dwell and skips this
  // tick.
  if (active != current_) {
    watch(active, now, params_.startup_dwell_ms);
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint64_t>> ReselectEngine::finish_tick(
    std::uint64_t now, const WindowFigures& figures) {
  // The baseline is fixed once, from the first baseline_samples successes; the emptiness check
  // stops a zero setting from taking the median of nothing.
  if (!baseline_ && !figures.baseline_times.empty() &&
      figures.baseline_times.size() >= params_.baseline_samples) {
    baseline_ = median(figures.baseline_times);
  }
  std::optional<std::uint32_t> m;
  if (!figures.successes.empty()) m = median(figures.successes);

  const std::uint64_t n = figures.count;
  const bool enough = n >= std::max<std::uint64_t>(params_.min_samples, 1);
  // u64 products: counts are bounded by the log, percents by u32.
  const bool failing = enough && figures.failures * 100 >= n * params_.failure_percent;
  bool slow = false;
  bool absolute = false;
  if (m) {
    if (baseline_) {
      const std::uint64_t relative = std::uint64_t{*baseline_} * params_.degrade_percent / 100;
      const std::uint64_t extra = sat_add(*baseline_, params_.degrade_extra_ms);
      // Example: baseline 100, degrade_percent 200 and extra 150 give max(200, 250) = 250, so a
      // median of 260 is slow.
      slow = *m >= cap_u32(std::max(relative, extra));
    }
    absolute = *m >= cap_u32(params_.degrade_absolute_ms);
  }
  // Too few samples clears the degradation, so the sustain period starts again.
  if (!enough) {
    degraded_since_.reset();
    confirming_.reset();
    return std::nullopt;
  }
  if (!(slow || failing || absolute)) {
    // A healthy window can lower the baseline to a faster median but never raises it.
    if (m && baseline_ && *m < *baseline_) baseline_ = *m;
    degraded_since_.reset();
    confirming_.reset();
    return std::nullopt;
  }

  // Gates in order: sustained degradation, the dwell since activation, backoff, the gap between
  // confirm rounds, then the hourly switch cap.
  if (!degraded_since_) degraded_since_ = now;
  if (sat_sub(now, *degraded_since_) < params_.sustain_ms) return std::nullopt;
  if (now < sat_add(activated_at_, dwell_)) return std::nullopt;
  if (now < backoff_until_) return std::nullopt;
  if (confirming_ && now < next_round_at_) return std::nullopt;
  prune_switches(now);
  if (switch_times_.size() >= params_.max_switches_per_hour) return std::nullopt;

  std::vector<std::pair<Relation, std::uint64_t>> eligible;
  for (std::uint64_t i = 0; i < metas_.size(); ++i) {
    if (i == current_ || held(i, now)) continue;
    const Relation r = relation(i);
    if (scope_allows(r)) eligible.emplace_back(r, i);
  }
  // Pairs sort by relation, then index, so same-egress candidates come first when the list is cut.
  std::sort(eligible.begin(), eligible.end());
  if (eligible.size() > params_.max_probe_candidates) {
    eligible.resize(static_cast<std::size_t>(params_.max_probe_candidates));
  }
  if (eligible.empty()) {
    // With a single candidate there is nothing to probe, so no backoff is set.
    if (metas_.size() >= 2) {
      confirming_.reset();
      backoff_until_ = sat_add(now, params_.no_better_backoff_ms);
    }
    return std::nullopt;
  }
  std::vector<std::uint64_t> plan{current_};
  for (const auto& e : eligible) plan.push_back(e.second);
  return plan;
}

bool ReselectEngine::better_enough(Relation relation, std::uint32_t e,
                                   std::uint32_t c) const noexcept {
  const bool same = relation == Relation::same_egress;
  // Capped at 99 so the factor (100 - percent) stays at least 1.
  const std::uint64_t percent =
      std::min<std::uint32_t>(same ? params_.same_egress_improve_percent
                                   : params_.cross_improve_percent,
                              99);
  const std::uint32_t gain = cap_u32(same ? params_.same_egress_improve_ms
                                          : params_.cross_improve_ms);
  // Example: current 200, contender 150, percent 20 and gain 30 give 15000 <= 16000 and 50 >= 30,
  // so the contender is better enough.
  return std::uint64_t{c} * 100 <= std::uint64_t{e} * (100 - percent) &&
         sat_sub(e, c) >= gain;
}

Decision ReselectEngine::on_probe(std::uint64_t now, const std::vector<ProbeOutcome>& outcomes) {
  bool current_passed = false;
  std::uint32_t e = 0;
  // If current is missing from the outcomes, current_passed stays false and every passing
  // contender skips the improvement test.
  for (const auto& o : outcomes) {
    if (o.index == current_) {
      current_passed = o.passed;
      e = o.median_ms;
      break;
    }
  }
  std::optional<std::tuple<Relation, std::uint32_t, std::uint64_t>> best;
  for (const auto& o : outcomes) {
    if (o.index == current_ || o.index >= metas_.size() || !o.passed) continue;
    if (held(o.index, now)) continue;
    const Relation r = relation(o.index);
    if (!scope_allows(r)) continue;
    if (current_passed && !better_enough(r, e, o.median_ms)) continue;
    // Lowest relation wins, then lowest median, then lowest index.
    const auto key = std::make_tuple(r, o.median_ms, o.index);
    if (!best || key < *best) best = key;
  }
  if (!best) {
    confirming_.reset();
    backoff_until_ = sat_add(now, params_.no_better_backoff_ms);
    return {Decision::Kind::stay, 0};
  }
  const std::uint64_t winner = std::get<2>(*best);
  std::uint32_t rounds = 1;
  if (confirming_ && confirming_->index == winner) {
    rounds = confirming_->rounds == UINT32_MAX ? UINT32_MAX : confirming_->rounds + 1;
  }
  // Example: with confirm_rounds 3, three rounds in a row must name the same winner; a different
  // winner restarts the count at 1.
  if (rounds < std::max<std::uint32_t>(params_.confirm_rounds, 1)) {
    confirming_ = Confirming{winner, rounds};
    next_round_at_ = sat_add(now, params_.round_gap_ms);
    return {Decision::Kind::confirming, winner};
  }
  confirming_.reset();
  return {Decision::Kind::switch_to, winner};
}

void ReselectEngine::on_switched(std::uint64_t now, std::uint64_t from, std::uint64_t to) {
  switch_times_.push_back(now);
  return_hold_ = ReturnHold{from, now};
  // The new candidate is watched under switch_dwell_ms, and backoff is cleared.
  watch(to, now, params_.switch_dwell_ms);
  backoff_until_ = 0;
}

void ReselectEngine::prune_switches(std::uint64_t now) {
  // Drops switches that are an hour old or older; switch times are in the order they were
  // recorded.
  while (!switch_times_.empty() && sat_sub(now, switch_times_.front()) >= kHourMs) {
    switch_times_.pop_front();
  }
}

}  // namespace qc::reselect

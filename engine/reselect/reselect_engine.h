#pragma once
// Decides, for one pool, when the active candidate has degraded enough to
// probe others and whether a probed one is better enough to switch to. Pure
// logic: the monitor supplies the pool's clock, samples and probe results.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "reselect/saturating.h"
#include "runtime/reselect_settings.h"

namespace qc::reselect {

using runtime::ReselectParameters;
using runtime::ReselectScope;

struct CandidateMeta {
  std::string egress_id;
  std::optional<std::string> exit_country_code;
  friend bool operator==(const CandidateMeta&, const CandidateMeta&) = default;
};

// 0 same egress, 1 same country, 2 other.
enum class Relation : std::uint8_t { same_egress = 0, same_country = 1, other = 2 };

struct ProbeOutcome {
  std::uint64_t index = 0;
  bool passed = false;
  std::uint32_t median_ms = 0;
};

struct Decision {
  enum class Kind : std::uint8_t { stay, confirming, switch_to };
  Kind kind = Kind::stay;
  std::uint64_t candidate = 0;  // meaningful for confirming and switch_to
  friend bool operator==(const Decision&, const Decision&) = default;
};

// Current's figures within the window, gathered from the samples.
struct WindowFigures {
  std::uint64_t count = 0;
  std::uint64_t failures = 0;
  std::vector<std::uint32_t> successes;       // set-up times, in order
  std::vector<std::uint32_t> baseline_times;  // first successes since activation
};

class ReselectEngine {
 public:
  static constexpr std::uint64_t kHourMs = 3'600'000;

  ReselectEngine(const ReselectParameters& params, ReselectScope scope,
                 std::vector<CandidateMeta> metas, std::uint64_t active, std::uint64_t now);

  void reset(std::uint64_t active, std::uint64_t now);
  void set_metas(std::vector<CandidateMeta> metas) { metas_ = std::move(metas); }

  // A probe plan (current first) or nothing. `Samples` is any range of
  // records with index, at_ms, duration_ms and success.
  template <class Samples>
  std::optional<std::vector<std::uint64_t>> tick(std::uint64_t now, std::uint64_t active,
                                                 const Samples& samples) {
    if (!begin_tick(now, active)) return std::nullopt;
    const std::uint64_t window_start = std::max(sat_sub(now, params_.window_ms), activated_at_);
    WindowFigures figures;
    for (const auto& s : samples) {
      if (s.index != current_) continue;
      if (s.at_ms >= window_start && s.at_ms <= now) {
        ++figures.count;
        if (s.success) {
          figures.successes.push_back(s.duration_ms);
        } else {
          ++figures.failures;
        }
      }
      if (s.success && s.at_ms >= activated_at_ &&
          figures.baseline_times.size() < params_.baseline_samples) {
        figures.baseline_times.push_back(s.duration_ms);
      }
    }
    return finish_tick(now, figures);
  }

  Decision on_probe(std::uint64_t now, const std::vector<ProbeOutcome>& outcomes);
  void on_switched(std::uint64_t now, std::uint64_t from, std::uint64_t to);
  void prune_switches(std::uint64_t now);

  Relation relation(std::uint64_t index) const;
  bool scope_allows(Relation relation) const noexcept;

  // Read-only state, for the monitor's status and for tests.
  std::uint64_t current() const noexcept { return current_; }
  std::uint64_t activated_at() const noexcept { return activated_at_; }
  std::uint64_t dwell() const noexcept { return dwell_; }
  std::optional<std::uint32_t> baseline() const noexcept { return baseline_; }
  std::optional<std::uint64_t> degraded_since() const noexcept { return degraded_since_; }
  std::optional<std::uint64_t> confirming_index() const noexcept {
    return confirming_ ? std::optional(confirming_->index) : std::nullopt;
  }
  std::uint32_t confirming_rounds() const noexcept { return confirming_ ? confirming_->rounds : 0; }
  std::uint64_t backoff_until() const noexcept { return backoff_until_; }
  const std::deque<std::uint64_t>& switch_times() const noexcept { return switch_times_; }
  ReselectScope scope() const noexcept { return scope_; }
  std::size_t meta_count() const noexcept { return metas_.size(); }

 private:
  struct Confirming {
    std::uint64_t index;
    std::uint32_t rounds;
  };
  struct ReturnHold {
    std::uint64_t index;
    std::uint64_t at;
  };

  // Steps that may end the tick before samples are read; false ends it.
  bool begin_tick(std::uint64_t now, std::uint64_t active);
  std::optional<std::vector<std::uint64_t>> finish_tick(std::uint64_t now,
                                                        const WindowFigures& figures);
  void watch(std::uint64_t active, std::uint64_t now, std::uint64_t dwell);
  bool held(std::uint64_t index, std::uint64_t now) const noexcept;
  bool better_enough(Relation relation, std::uint32_t current_ms,
                     std::uint32_t contender_ms) const noexcept;

  ReselectParameters params_;
  ReselectScope scope_;
  std::vector<CandidateMeta> metas_;
  std::uint64_t current_ = 0;
  std::uint64_t activated_at_ = 0;
  std::uint64_t dwell_ = 0;
  std::optional<std::uint32_t> baseline_;
  std::optional<std::uint64_t> degraded_since_;
  std::optional<Confirming> confirming_;
  std::uint64_t next_round_at_ = 0;
  std::uint64_t backoff_until_ = 0;
  std::optional<ReturnHold> return_hold_;
  std::deque<std::uint64_t> switch_times_;
};

}  // namespace qc::reselect

#pragma once
// Reselection settings of a connection: which candidates a pool may switch
// between and the 23 tuning numbers of the reselection engine.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qc::runtime {

// Numeric values are those the reselection engine compares against.
enum class ReselectScope : std::uint8_t { off = 0, egress = 1, country = 2, any = 3 };

std::string_view reselect_scope_name(ReselectScope scope) noexcept;
// Exact names only ("off", "egress", "country", "any").
std::optional<ReselectScope> parse_reselect_scope(std::string_view text) noexcept;

// Durations are whole milliseconds.
struct ReselectParameters {
  std::uint64_t tick_ms = 15000;
  std::uint64_t window_ms = 120000;
  std::uint64_t sustain_ms = 120000;
  std::uint64_t min_samples = 6;
  std::uint64_t baseline_samples = 8;
  std::uint32_t degrade_percent = 180;
  std::uint64_t degrade_extra_ms = 250;
  std::uint64_t degrade_absolute_ms = 2500;
  std::uint32_t failure_percent = 25;
  std::uint64_t probe_samples = 2;
  std::uint64_t probe_timeout_ms = 6000;
  std::uint64_t max_probe_candidates = 6;
  std::uint32_t confirm_rounds = 2;
  std::uint64_t round_gap_ms = 20000;
  std::uint32_t same_egress_improve_percent = 25;
  std::uint64_t same_egress_improve_ms = 80;
  std::uint32_t cross_improve_percent = 40;
  std::uint64_t cross_improve_ms = 150;
  std::uint64_t startup_dwell_ms = 300000;
  std::uint64_t switch_dwell_ms = 600000;
  std::uint64_t no_better_backoff_ms = 600000;
  std::uint32_t max_switches_per_hour = 2;
  std::uint64_t return_hold_ms = 1800000;

  friend bool operator==(const ReselectParameters&, const ReselectParameters&) = default;
};

// One numeric key of the smart pool's "reselect" object with its accepted
// range; exactly one of the two member pointers is set.
struct ReselectParameterSpec {
  std::string_view key;
  std::uint64_t min;
  std::uint64_t max;
  std::uint64_t ReselectParameters::*wide;
  std::uint32_t ReselectParameters::*narrow;
};

// In the order the keys are read and stored.
extern const std::array<ReselectParameterSpec, 23> kReselectParameterSpecs;

// A configuration read from JSON has reselection off with both scopes off.
struct ReselectSettings {
  bool enabled = false;
  ReselectScope main_scope = ReselectScope::off;
  ReselectScope extra_scope = ReselectScope::off;
  ReselectParameters parameters;

  friend bool operator==(const ReselectSettings&, const ReselectSettings&) = default;
};

}  // namespace qc::runtime

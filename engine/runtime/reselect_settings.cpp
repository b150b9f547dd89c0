/*
 * Builds the table of the 23 numeric reselection keys and converts between ReselectScope and its
 * text names. Each table row pairs a JSON key with its accepted range and a member pointer into
 * ReselectParameters. The wide and narrow helpers each fill exactly one of the two pointer slots,
 * so a reader of the table can tell from the non-null slot whether to store a 64-bit or a 32-bit
 * field.
 */
#include "runtime/reselect_settings.h"

namespace qc::runtime {

namespace {
using P = ReselectParameters;
// Only the uint64_t member pointer is set; the narrow slot stays null, so the field's width can be
// read back from the row.
constexpr ReselectParameterSpec wide(std::string_view key, std::uint64_t min, std::uint64_t max,
                                     std::uint64_t P::*field) {
  return {key, min, max, field, nullptr};
}
// The bounds stay uint64_t even for 32-bit fields, so a value can be range-checked before it is
// narrowed; every narrow maximum in the table (at most 1000) fits in 32 bits.
constexpr ReselectParameterSpec narrow(std::string_view key, std::uint64_t min, std::uint64_t max,
                                       std::uint32_t P::*field) {
  return {key, min, max, nullptr, field};
}
}  // namespace

// Each default in ReselectParameters lies inside its row's range: for example, tick_ms 15000 lies
// within 5000..120000 and max_switches_per_hour 2 within 1..6.
const std::array<ReselectParameterSpec, 23> kReselectParameterSpecs = {{
    wide("tickMs", 5000, 120000, &P::tick_ms),
    wide("windowMs", 30000, 600000, &P::window_ms),
    wide("sustainMs", 30000, 1800000, &P::sustain_ms),
    wide("minSamples", 3, 100, &P::min_samples),
    wide("baselineSamples", 3, 100, &P::baseline_samples),
    narrow("degradePercent", 120, 1000, &P::degrade_percent),
    wide("degradeExtraMs", 0, 10000, &P::degrade_extra_ms),
    wide("degradeAbsoluteMs", 500, 15000, &P::degrade_absolute_ms),
    narrow("failurePercent", 5, 100, &P::failure_percent),
    wide("probeSamples", 1, 5, &P::probe_samples),
    wide("probeTimeoutMs", 1000, 15000, &P::probe_timeout_ms),
    wide("maxProbeCandidates", 1, 16, &P::max_probe_candidates),
    narrow("confirmRounds", 1, 5, &P::confirm_rounds),
    wide("roundGapMs", 5000, 300000, &P::round_gap_ms),
    narrow("sameEgressImprovePercent", 5, 90, &P::same_egress_improve_percent),
    wide("sameEgressImproveMs", 0, 5000, &P::same_egress_improve_ms),
    narrow("crossImprovePercent", 5, 90, &P::cross_improve_percent),
    wide("crossImproveMs", 0, 5000, &P::cross_improve_ms),
    wide("startupDwellMs", 60000, 3600000, &P::startup_dwell_ms),
    wide("switchDwellMs", 60000, 7200000, &P::switch_dwell_ms),
    wide("noBetterBackoffMs", 60000, 7200000, &P::no_better_backoff_ms),
    narrow("maxSwitchesPerHour", 1, 6, &P::max_switches_per_hour),
    wide("returnHoldMs", 0, 7200000, &P::return_hold_ms),
}};

// The return after the switch covers a value outside the four enumerators, such as a cast from 7,
// and maps it to "off".
std::string_view reselect_scope_name(ReselectScope scope) noexcept {
  switch (scope) {
    case ReselectScope::off: return "off";
    case ReselectScope::egress: return "egress";
    case ReselectScope::country: return "country";
    case ReselectScope::any: return "any";
  }
  return "off";
}

// The comparison is case-sensitive and untrimmed, so "Egress" or " any" yields nullopt.
std::optional<ReselectScope> parse_reselect_scope(std::string_view text) noexcept {
  if (text == "off") return ReselectScope::off;
  if (text == "egress") return ReselectScope::egress;
  if (text == "country") return ReselectScope::country;
  if (text == "any") return ReselectScope::any;
  return std::nullopt;
}

}  // namespace qc::runtime

/*
 * Validates the three time-outs of TimeoutPolicy and renders durations as short diagnostic text.
 * create admits the durations only when each passes is_valid_timeout against kLimit; debug_string
 * renders each through duration_debug_string.
 */
#include "contract/timeout_policy.h"


namespace qc::contract {

bool is_valid_timeout(Duration duration, std::chrono::seconds limit) noexcept {
  // The nanosecond value and the seconds limit compare in their common unit: 86400 s passes, 86400
  // s plus 1 ns fails, as do zero and negatives.
  return duration > Duration::zero() && duration <= limit;
}

std::string duration_debug_string(Duration duration) {
  std::int64_t ns = duration.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;  // durations here never reach INT64_MIN
  }
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  // Unit sizes in nanoseconds, largest first; the first unit not larger than the value is used.
  static constexpr Unit kUnits[] = {{1000000000, "s"}, {1000000, "ms"}, {1000, "\xC2\xB5s"}, {1, "ns"}};
  for (const Unit& unit : kUnits) {
    // The size-1 unit always matches, so the loop returns for every value, zero included ("0ns").
    if (ns >= unit.size || unit.size == 1) {
      std::string text = sign + std::to_string(ns / unit.size);
      // Example: 1500000000 ns gives 1 whole second and a fraction of 500000000.
      std::int64_t fraction = ns % unit.size;
      if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Pads the fraction to the unit's digit count minus one (9 for seconds), so 1000000001 ns
        // becomes "000000001" and prints as 1.000000001s; then trailing zeros drop, turning
        // 500000000 into "5" and 1.5s.
        digits.insert(0, std::to_string(unit.size).size() - 1 - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        text += "." + digits;
      }
      return text + unit.name;
    }
  }
  return "0ns";
}

Expected<TimeoutPolicy, RuntimeContractError> TimeoutPolicy::create(Duration connect, Duration handshake,
                                                                    Duration idle) {
  if (!is_valid_timeout(connect, kLimit) || !is_valid_timeout(handshake, kLimit) ||
      !is_valid_timeout(idle, kLimit)) {
    return unexpected(RuntimeContractError::TimeoutOutOfRange);
  }
  return TimeoutPolicy(connect, handshake, idle);
}

std::string TimeoutPolicy::debug_string() const {
  return "TimeoutPolicy { connect: " + duration_debug_string(connect_) +
         ", handshake: " + duration_debug_string(handshake_) + ", idle: " + duration_debug_string(idle_) + " }";
}

}  // namespace qc::contract

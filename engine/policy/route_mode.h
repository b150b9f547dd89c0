#pragma once
// Rule mode sends destinations the pack marks as direct outside the tunnel;
// global mode sends them to the main pool instead.

#include <cstdint>
#include <string_view>

namespace qc::policy {

enum class RouteMode : std::uint8_t { Rule = 0, Global = 1 };

// Stored as one byte: 0 is Rule, any other value Global.
constexpr RouteMode route_mode_from_byte(std::uint8_t value) noexcept {
  return value == 0 ? RouteMode::Rule : RouteMode::Global;
}

// "Rule" or "Global".
constexpr std::string_view debug_name(RouteMode mode) noexcept {
  return mode == RouteMode::Rule ? "Rule" : "Global";
}

}  // namespace qc::policy

#pragma once
// Rule mode sends destinations the pack marks as direct outside the tunnel;
// global mode sends them to the main pool instead.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qc::policy {

enum class RouteMode : std::uint8_t { Rule = 0, Global = 1 };

// Stored as one byte: 0 is Rule, any other value Global.
constexpr RouteMode route_mode_from_byte(std::uint8_t value) noexcept {
  return value == 0 ? RouteMode::Rule : RouteMode::Global;
}

// The mode's text in documents and commands: "rule" or "global".
constexpr std::string_view route_mode_text(RouteMode mode) noexcept {
  return mode == RouteMode::Global ? "global" : "rule";
}

// The mode a text names; nothing for any other text (the match is exact).
constexpr std::optional<RouteMode> parse_route_mode(std::string_view text) noexcept {
  if (text == "rule") return RouteMode::Rule;
  if (text == "global") return RouteMode::Global;
  return std::nullopt;
}

// "Rule" or "Global".
constexpr std::string_view debug_name(RouteMode mode) noexcept {
  return mode == RouteMode::Rule ? "Rule" : "Global";
}

}  // namespace qc::policy

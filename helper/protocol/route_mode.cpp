/*
 * Converts a RouteMode to its wire spelling and back; only the exact lowercase "rule" and "global"
 * parse.
 */
#include "helper/protocol/route_mode.h"

namespace qv::helper {

std::string_view wire_name(RouteMode mode) { return mode == RouteMode::Global ? "global" : "rule"; }

std::optional<RouteMode> parse_route_mode(std::string_view text) {
  if (text == "rule") return RouteMode::Rule;
  if (text == "global") return RouteMode::Global;
  return std::nullopt;
}

}  // namespace qv::helper

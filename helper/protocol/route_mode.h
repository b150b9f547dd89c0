#pragma once
// How the tunnel routes: by the rule pack ("rule") or everything through the
// tunnel ("global"). The wire names are the only spellings either side sends.

#include <optional>
#include <string_view>

namespace qv::helper {

enum class RouteMode { Rule, Global };

// "rule" or "global".
std::string_view wire_name(RouteMode mode);

// Exactly "rule" or "global"; nullopt for anything else (no trimming, no case folding).
std::optional<RouteMode> parse_route_mode(std::string_view text);

}  // namespace qv::helper

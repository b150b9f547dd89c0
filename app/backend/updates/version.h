// Version texts of update manifests: parts, ordering, and whether a manifest
// offers an installable (or forced) update for the running version.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app::updates {

// Trimmed, leading "v"/"V" removed, split at "."; each piece's leading ASCII
// digits (0 when none or beyond 64 bits); trailing zeros dropped.
std::vector<std::uint64_t> normalized_version_parts(std::string_view text);
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

bool update_available_for_version(std::string_view current, const nlohmann::json &manifest,
                                  const std::array<std::string, 2> &allowed_domains);
bool force_update_required(std::string_view current, const nlohmann::json &manifest,
                           const std::array<std::string, 2> &allowed_domains);

}  // namespace qv::app::updates

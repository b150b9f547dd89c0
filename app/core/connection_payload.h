#pragma once
// Turns the decrypted connection configuration into the two pieces of the
// helper's start configuration that come from the service: the profile text
// the engine parses and the main candidate ids of the chosen exit country.
// Pure functions: each answers a value or one fixed user-facing message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/result.h"

namespace quorvelin_core::connection_payload {

inline constexpr std::string_view kCandidatePrefix = "#quorvelin-candidate=";
inline constexpr std::string_view kEgressPrefix = "#quorvelin-egress=";

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_".
bool valid_identifier(std::string_view text) noexcept;

// One block per line with a non-blank "connectUri", in order: the candidate
// line, the egress line, then the line's own text lines; blocks joined by one
// line feed, no trailing line feed.
Result<std::string> profile(const nlohmann::json& connection);

// None when `country` is empty; else the deduplicated "lineIds" of the first
// "/directions/items" entry whose "countryCode" equals it without regard to
// ASCII case.
Result<std::optional<std::vector<std::string>>> main_candidate_ids(const nlohmann::json& connection,
                                                                    std::string_view country);

}  // namespace quorvelin_core::connection_payload

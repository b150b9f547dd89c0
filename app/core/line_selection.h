#pragma once
// Which lines of the account payload may be connected to, which one is the
// fastest, and whether a remembered line id is still usable. Works on the
// parsed payload and keeps no state.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvelin_core::selection {

// Stands for a latency that is missing or unusable; sorts after any real one.
inline constexpr std::int64_t kMissingLatencyMs = 999999;

// The service's "pingMs" of a line in milliseconds, or kMissingLatencyMs.
std::int64_t line_latency(const nlohmann::json& line);

// Not marked "bad", has a non-blank "connectUri", and not dedicated.
bool line_is_connect_candidate(const nlohmann::json& line);

// The trimmed id when a connect candidate in "/connection/lines" carries it.
std::optional<std::string> valid_usable_line_id(const nlohmann::json& payload,
                                                const std::optional<std::string>& id);

// The id of the connect candidate with the lowest latency (ties by name bytes,
// then payload order), exactly as stored; none when that line has no string id.
std::optional<std::string> fastest_usable_line_id(const nlohmann::json& payload);

}  // namespace quorvelin_core::selection

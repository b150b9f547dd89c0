#pragma once
// Keeps the user's rule pack current: asks the service which pack is current,
// downloads it (never more than 32 MiB held, a larger declared or actual body
// refused as soon as it shows), checks its size and SHA-256, and stores it as
// QuorCoreRules/<hash>.qvr in the application-support directory, where the
// helper daemon looks for it. The index "current.sha256" changes only after
// the pack is complete and synced under its final name, and both are moved
// into place by rename, so a reader never sees a partial pack or an index
// that names a missing one. One update runs at a time in the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/backend/files/digest.h"
#include "app/backend/http/service_client.h"
#include "app/core/result.h"

namespace qv::app::rules {

inline constexpr std::size_t kLargestPackBytes = 33554432;
inline constexpr std::size_t kSmallestPackBytes = 41;
inline constexpr std::string_view kRulesDirectoryName = "QuorCoreRules";
inline constexpr std::string_view kIndexFileName = "current.sha256";

// The update result object, or the user-facing failure message.
using UpdateOutcome = quorvelin_core::Result<nlohmann::json>;

// `client` gives the service origin, trust anchors and time-outs.
UpdateOutcome update_rules_package(const http::ServiceClient& client);

// {"error": message, "updated": false}, as other answers embed a failure.
nlohmann::json failed_update(const std::string& message);

// Due when no time is stored, when the stored time is 86,400 s old or older,
// and once for a stored text that is no UTC time stamp.
bool rules_update_due(const std::optional<std::string>& last_rules_update_at);
bool rules_update_due(const std::optional<std::string>& last_rules_update_at, std::int64_t now_unix);

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds; none for any other text.
std::optional<std::int64_t> parse_utc_stamp(std::string_view text);

}  // namespace qv::app::rules

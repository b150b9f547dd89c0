#pragma once
// The "configuration" object of "start", "configure" and "update_connection":
// profile and smart-pool texts from the account payload's connection, the
// route mode, the exit country with its main candidates, the user's real uid
// and, when one is downloaded, the rule pack's hash. Keys come out in
// ascending order.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/result.h"

namespace qv::app::connection {

// "global" only for exactly "global"; everything else is "rule".
std::string normalized_route_mode(const std::string& mode);

// The 64 lower-case hex digits of "QuorCoreRules/current.sha256" under
// `support_dir` when the pack "<hash>.qvr" beside it is a regular file.
std::optional<std::string> downloaded_rule_pack_hash(const std::filesystem::path& support_dir);

quorvelin_core::Result<nlohmann::json> connection_configuration(const nlohmann::json& payload,
                                                                const std::string& country_preference,
                                                                const std::string& route_mode);

}  // namespace qv::app::connection

#pragma once
// The configuration of "start", "configure" and "update_connection": profile
// and smart-pool texts from the account payload's connection, the user's
// wishes (route mode, exit country with its main candidates), the user's real
// uid and, when one is downloaded, the rule pack's hash. It is the daemon's
// own Configuration, so only the contract's writer ever puts it on the wire.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/backend/state/client_session.h"
#include "app/core/result.h"
#include "helper/protocol/configuration.h"
#include "helper/protocol/country_code.h"
#include "helper/protocol/route_mode.h"

namespace qv::app::connection {

// What the user asked for that every connection carries.
struct UserWishes {
  helper::CountryCode country;  // empty: the fastest line
  helper::RouteMode route_mode = helper::RouteMode::Rule;
};

// The session's wishes; call with the session mutex held.
UserWishes wishes_of(const ClientSession& session);

// The 64 lower-case hex digits of "QuorCoreRules/current.sha256" under
// `support_dir` when the pack "<hash>.qvr" beside it is a regular file.
std::optional<std::string> downloaded_rule_pack_hash(const std::filesystem::path& support_dir);

quorvelin_core::Result<helper::Configuration> connection_configuration(const nlohmann::json& payload,
                                                                       const UserWishes& wishes);

}  // namespace qv::app::connection

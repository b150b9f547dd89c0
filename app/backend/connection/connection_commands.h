#pragma once
// Connection commands: connect and disconnect, status, route mode, exit
// country, AI-service exit country, and the start-up restore of the account.

#include <optional>
#include <string>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

CommandResult ready(AppState& state);
CommandResult refresh(AppState& state, std::optional<bool> force_latency_probe);
CommandResult toggle_vpn(AppState& state, AppHandle& app, std::optional<bool> connected,
                         std::optional<std::string> line_id);
CommandResult vpn_status(AppState& state);
CommandResult set_route_mode(AppState& state, const std::string& mode);
CommandResult set_country_preference(AppState& state, AppHandle& app, std::optional<std::string> country_code);
CommandResult set_ai_egress(AppState& state, AppHandle& app, std::optional<std::string> country_code);

}  // namespace qv::app::connection

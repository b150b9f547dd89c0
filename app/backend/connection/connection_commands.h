#pragma once
// Connection commands: connect and disconnect, status, route mode, exit
// country, AI-service exit country, and the start-up restore of the account.
// Those that wait for the daemon are coroutines on the application's loop:
// they take their arguments by value, since the caller's are gone by the time
// the daemon answers.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

using AsyncResult = boost::asio::awaitable<CommandResult>;

AsyncResult ready(AppState& state);
CommandResult refresh(AppState& state, std::optional<bool> force_latency_probe);
AsyncResult toggle_vpn(AppState& state, AppHandle& app, std::optional<bool> connected,
                       std::optional<std::string> line_id);
AsyncResult vpn_status(AppState& state);
AsyncResult set_route_mode(AppState& state, std::string mode);
AsyncResult set_country_preference(AppState& state, AppHandle& app, std::optional<std::string> country_code);
AsyncResult set_ai_egress(AppState& state, AppHandle& app, std::optional<std::string> country_code);

}  // namespace qv::app::connection

#pragma once
// Switching between "rule" and "global": saved in the session, and switched
// in the running engine at once when a tunnel is up.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

boost::asio::awaitable<CommandResult> set_route_mode(AppState& state, std::string mode);

}  // namespace qv::app::connection

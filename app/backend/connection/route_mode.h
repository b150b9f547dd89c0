#pragma once
// Switching between "rule" and "global": saved in the session, and switched
// in the running engine at once when a tunnel is up.

#include <string>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

CommandResult set_route_mode_body(AppState& state, const std::string& mode);

}  // namespace qv::app::connection

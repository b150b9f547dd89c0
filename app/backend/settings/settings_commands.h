#pragma once
// Settings commands: client settings, start at login, strategy mode.

#include <string>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_state.h"

namespace qv::app::settings {

CommandResult get_client_settings(AppState& state);
// Runs at once on the calling thread.
CommandResult set_start_on_boot(bool enabled);
// Runs at once on the calling thread.
CommandResult set_strategy_mode(AppState& state, const std::string& mode);

}  // namespace qv::app::settings

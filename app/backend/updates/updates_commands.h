/*
 * Check needs only the state; install also takes the application handle, since it may ask the
 * application to exit.
 */
#pragma once
// Application update commands.

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"

namespace qv::app::updates {

CommandResult check_update(AppState& state);
CommandResult install_update(AppState& state, AppHandle& app);

}  // namespace qv::app::updates

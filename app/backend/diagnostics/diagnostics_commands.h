#pragma once
// The network diagnostic command.

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_state.h"

namespace qv::app::diagnostics {

CommandResult network_diagnostic(AppState& state);

}  // namespace qv::app::diagnostics

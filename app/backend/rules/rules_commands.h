#pragma once
// Rule pack commands: automatic updates switch and the update itself.

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_state.h"

namespace qv::app::rules {

CommandResult set_auto_update_rules(AppState& state, bool enabled);
CommandResult update_rule_package(AppState& state);

}  // namespace qv::app::rules

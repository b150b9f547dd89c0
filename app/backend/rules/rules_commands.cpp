#include "app/backend/rules/rules_commands.h"

#include "app/backend/bridge/not_built_yet.h"

namespace qv::app::rules {

CommandResult set_auto_update_rules(AppState&, bool) { return command_not_built_yet("set_auto_update_rules"); }
CommandResult update_rule_package(AppState&) { return command_not_built_yet("update_rule_package"); }

}  // namespace qv::app::rules

#include "app/backend/settings/settings_commands.h"

#include "app/backend/bridge/not_built_yet.h"

namespace qv::app::settings {

CommandResult get_client_settings(AppState&) { return command_not_built_yet("get_client_settings"); }
CommandResult set_start_on_boot(bool) { return command_not_built_yet("set_start_on_boot"); }
CommandResult set_strategy_mode(AppState&, const std::string&) { return command_not_built_yet("set_strategy_mode"); }

}  // namespace qv::app::settings

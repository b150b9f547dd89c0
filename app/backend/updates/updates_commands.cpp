#include "app/backend/updates/updates_commands.h"

#include "app/backend/bridge/not_built_yet.h"

namespace qv::app::updates {

CommandResult check_update(AppState&) { return command_not_built_yet("check_update"); }
CommandResult install_update(AppState&, AppHandle&) { return command_not_built_yet("install_update"); }

}  // namespace qv::app::updates

#include "app/backend/system/system_commands.h"

#include "app/backend/bridge/not_built_yet.h"

namespace qv::app::system {

CommandResult open_external_url(const std::string&) { return command_not_built_yet("open_external_url"); }
CommandResult copy_to_clipboard(const std::string&) { return command_not_built_yet("copy_to_clipboard"); }

}  // namespace qv::app::system

#include "app/backend/diagnostics/diagnostics_commands.h"

#include "app/backend/bridge/not_built_yet.h"

namespace qv::app::diagnostics {

CommandResult network_diagnostic(AppState&) { return command_not_built_yet("network_diagnostic"); }

}  // namespace qv::app::diagnostics

/*
 * Connects the diagnostic command to application state. It copies the HTTP settings and supplies
 * callbacks for the daemon's connected flag and the session's route mode. It then wraps the
 * finished report in a data result with a completion message.
 */
#include "app/backend/diagnostics/diagnostics_commands.h"

#include "app/backend/daemon/service_controller.h"
#include "app/backend/diagnostics/network_diagnostic.h"

namespace qv::app::diagnostics {

CommandResult network_diagnostic(AppState& state) {
  DiagnosticInputs inputs;
  inputs.client = state.http.settings();
  // The connected flag the daemon last reported.
  inputs.connected = [] { return daemon::service_controller()->connected(); };
  // The callback captures state by reference and is only called inside run_network_diagnostic,
  // during this command. The session lock is held just while the mode's wire name is read.
  inputs.route_mode = [&state] {
    std::lock_guard guard(state.session_mutex);
    return std::string(helper::wire_name(state.session.route_mode.mode()));
  };
  return data("网络可用性诊断完成", run_network_diagnostic(inputs));
}

}  // namespace qv::app::diagnostics

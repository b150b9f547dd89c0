#include "app/backend/diagnostics/diagnostics_commands.h"

#include "app/backend/diagnostics/network_diagnostic.h"

namespace qv::app::diagnostics {

CommandResult network_diagnostic(AppState& state) {
  DiagnosticInputs inputs;
  inputs.client = state.http.settings();
  // The session's connected state mirrors the daemon road's connected flag.
  inputs.connected = [&state] {
    std::lock_guard guard(state.session_mutex);
    return state.session.connected;
  };
  inputs.route_mode = [&state] {
    std::lock_guard guard(state.session_mutex);
    return std::string(helper::wire_name(state.session.route_mode.mode()));
  };
  return data("网络可用性诊断完成", run_network_diagnostic(inputs));
}

}  // namespace qv::app::diagnostics

#pragma once
// The exit country: saved in the session, and applied to a running tunnel
// through the live change, with the previous country put back when that
// fails. A burst of changes collapses onto the last one.

#include <string>

#include "app/backend/bridge/command_result.h"
#include "app/backend/connection/live_change.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

CommandResult set_country_preference_body(AppState& state, AppHandle& app, const std::string& country_code);
BridgeResponse region_response(const ConnectionChangeOutcome& outcome, const std::string& requested,
                               const std::string& previous);

}  // namespace qv::app::connection

#pragma once
// The status poll: the helper's state mirrored into the session, and one
// client-log line whenever the (status, error, connected) triple changes.

#include <nlohmann/json.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

CommandResult vpn_status_body(AppState& state);
void log_status_transition(const nlohmann::json& reply);
// Forgets the last logged triple (tests).
void reset_status_log_for_tests();

}  // namespace qv::app::connection

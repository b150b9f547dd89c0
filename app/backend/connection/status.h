#pragma once
// The status poll: the controller's state handed to the page, the exit country
// and route mode the running tunnel uses mirrored into the session, and one
// client-log line whenever the (status, error, connected) triple changes.

#include <boost/asio/awaitable.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_state.h"
#include "helper/protocol/daemon_reply.h"

namespace qv::app::connection {

boost::asio::awaitable<CommandResult> vpn_status(AppState& state);
void log_status_transition(const helper::DaemonReply& reply);
// Forgets the last logged triple (tests).
void reset_status_log_for_tests();

}  // namespace qv::app::connection

#pragma once
// The connect button: connect, stop, or "already connected", decided from the
// controller's status and the page's wish. A connect answers once the
// controller has entered its preparing phase; the rest (account payload,
// access check, configuration, the previous-generation stop, "start") runs
// as the connect task, which holds the configuration slot until it ends.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

// The page's `lineId` is taken (and refused when it is no text) but not used:
// the account's lines decide the connection.
boost::asio::awaitable<CommandResult> toggle_vpn(AppState& state, AppHandle& app, std::optional<bool> connected,
                                                 std::optional<std::string> line_id);

}  // namespace qv::app::connection

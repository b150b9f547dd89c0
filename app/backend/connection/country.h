#pragma once
// The exit country: saved in the session, and applied to a running tunnel
// through the live change, with the previous country put back when that
// fails. A burst of changes collapses onto the last one.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/connection/live_change.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"
#include "helper/protocol/country_code.h"

namespace qv::app::connection {

// `country_code` is the page's text, read here by the session's one rule.
boost::asio::awaitable<CommandResult> set_country_preference(AppState& state, AppHandle& app,
                                                             std::optional<std::string> country_code);
BridgeResponse region_response(const ConnectionChangeOutcome& outcome, const helper::CountryCode& requested,
                               const helper::CountryCode& previous);

}  // namespace qv::app::connection

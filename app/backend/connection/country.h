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

// `requested` is nullopt when the page's argument was no country code.
boost::asio::awaitable<CommandResult> set_country_preference_body(AppState& state, AppHandle& app,
                                                                  std::optional<helper::CountryCode> requested);
BridgeResponse region_response(const ConnectionChangeOutcome& outcome, const helper::CountryCode& requested,
                               const helper::CountryCode& previous);

}  // namespace qv::app::connection

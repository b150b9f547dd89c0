#pragma once
// The AI-service exit country: stored by the service ("/api/app/ai-egress",
// two attempts under one idempotency key), kept in the cached account
// payload, and pushed to a running tunnel through the live change.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/connection/live_change.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

boost::asio::awaitable<CommandResult> set_ai_egress(AppState& state, AppHandle& app,
                                                    std::optional<std::string> country_code);
BridgeResponse ai_egress_response(const ConnectionChangeOutcome& outcome, nlohmann::json data);

// "HTTP 502 Bad Gateway" for the 5xx statuses.
std::string server_error_text(long status);

}  // namespace qv::app::connection

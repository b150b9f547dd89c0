#pragma once
// The start-up restore of the signed-in account (`ready`) and the account
// refresh the page asks for (`refresh`). A sign-out or another sign-in while
// the fetch runs wins: nothing is stored then.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

boost::asio::awaitable<CommandResult> ready(AppState& state);
CommandResult refresh(AppState& state, std::optional<bool> force_latency_probe);

}  // namespace qv::app::connection

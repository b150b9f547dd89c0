#pragma once
// The client log's line for every answered command but status:
// "Mac VPN action=<name> previous=<true|false> status=<status or none>
// ok=<true|false>[ update=<code, or applied for the empty one>]". It names
// actions and states only: no configuration, no error text.

#include <string_view>

#include "app/backend/daemon/answer.h"

namespace qv::app::daemon {

void log_action(std::string_view name, bool previous, const Answer& answer);

}  // namespace qv::app::daemon

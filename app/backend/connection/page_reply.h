#pragma once
// A daemon reply as the page gets it: the object as it came, except the
// members the application reads for the page, which it writes from its own
// reading. So "resolverRebuilt" reaches the page as true, or not at all.

#include <nlohmann/json.hpp>

#include "helper/protocol/daemon_reply.h"

namespace qv::app::connection {

nlohmann::json page_reply(helper::DaemonReply reply);

}  // namespace qv::app::connection

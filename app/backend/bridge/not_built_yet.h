#pragma once
// The one answer of a command whose body is not built yet. Each command
// group replaces its calls with the real body; none may remain in a release.

#include <string>
#include <string_view>

#include "app/backend/bridge/command_result.h"

namespace qv::app {

inline CommandResult command_not_built_yet(std::string_view command) {
  return BridgeResponse::fail("command not built yet: " + std::string(command));
}

}  // namespace qv::app

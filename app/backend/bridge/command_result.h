#pragma once
// What a command body ends with: an answer for the page, or a failure text
// that rejects the page's call unchanged.

#include <string>
#include <variant>

#include "app/backend/bridge/bridge_response.h"

namespace qv::app {

struct CommandError {
  std::string text;
};

using CommandResult = std::variant<BridgeResponse, CommandError>;

}  // namespace qv::app

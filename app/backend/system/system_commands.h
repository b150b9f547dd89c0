#pragma once
// The two small system commands of the page; both run at once and always answer.

#include <string>

#include "app/backend/bridge/command_result.h"

namespace qv::app::system {

CommandResult open_external_url(const std::string& url);
CommandResult copy_to_clipboard(const std::string& text);

}  // namespace qv::app::system

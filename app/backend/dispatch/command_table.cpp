#include "app/backend/dispatch/command_table.h"

namespace qv::app {

const decltype(kCommands)& command_table() { return kCommands; }

const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace qv::app

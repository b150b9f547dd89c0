#pragma once
// The 30 commands the page may call, and whether each runs at once on the
// calling thread or as a task on the worker pool.

#include <array>
#include <string_view>

namespace qv::app {

enum class Runs { AtOnce, Task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

const std::array<CommandInfo, 30>& command_table();

// Exact, case-sensitive match; nullptr when the name is none of the 30.
const CommandInfo* find_command(std::string_view name);

}  // namespace qv::app

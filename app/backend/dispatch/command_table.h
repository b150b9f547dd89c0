#pragma once
// The commands the page may call: whether each runs at once on the calling
// thread, as a task on the worker pool, or as a coroutine on the application's
// loop (those that wait for the daemon), and the argument keys it takes with
// the kind each is read as. The list itself and each command's binding are in
// command_table.cpp. The page keeps the same list in
// web-ui/src/bridge/commands.ts; a test compares the two.

#include <array>
#include <span>
#include <string_view>

namespace qv::app {

enum class Runs { AtOnce, Task, Async };

// How an argument is taken (the Arguments accessor of the same name).
enum class Arg { Text, Flag, OptionalText, OptionalFlag, LoginRequest, RegisterRequest, PasswordResetRequest,
                 PasswordResetConfirmRequest, AppOrderRequest };

struct ArgInfo {
  std::string_view key;  // empty: no argument in this slot
  Arg kind = Arg::Text;
};

struct CommandInfo {
  std::string_view name;
  Runs runs;
  std::array<ArgInfo, 2> args{};
};

// Every command in the page's order, each with its binding beside it
// (command_table.cpp): a command without a binding does not compile.
std::span<const CommandInfo> command_table();

// Exact, case-sensitive match; nullptr when the name is no command.
const CommandInfo* find_command(std::string_view name);

}  // namespace qv::app

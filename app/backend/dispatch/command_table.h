#pragma once
// The commands the page may call: whether each runs at once on the calling
// thread, as a task on the worker pool, or as a coroutine on the application's
// loop (those that wait for the daemon), and the argument keys it takes with
// the kind each is read as. The page keeps the same list in
// web-ui/src/bridge/commands.ts; a test compares the two.

#include <array>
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

// Sized by its entries: a new command is one line here.
inline constexpr auto kCommands = std::to_array<CommandInfo>({
    {"ready", Runs::Async},
    {"refresh", Runs::Task, {{{"forceLatencyProbe", Arg::OptionalFlag}}}},
    {"catalog", Runs::Task},
    {"login", Runs::Task, {{{"payload", Arg::LoginRequest}}}},
    {"register", Runs::Task, {{{"payload", Arg::RegisterRequest}}}},
    {"request_register_code", Runs::Task, {{{"payload", Arg::PasswordResetRequest}}}},
    {"request_password_reset", Runs::Task, {{{"payload", Arg::PasswordResetRequest}}}},
    {"confirm_password_reset", Runs::Task, {{{"payload", Arg::PasswordResetConfirmRequest}}}},
    {"logout", Runs::Async},
    {"app_devices", Runs::Task},
    {"remove_device", Runs::Task, {{{"id", Arg::Text}}}},
    {"create_app_order", Runs::Task, {{{"payload", Arg::AppOrderRequest}}}},
    {"app_order_status", Runs::Task, {{{"orderId", Arg::Text}}}},
    {"record_installation", Runs::Task},
    {"toggle_vpn", Runs::Async, {{{"connected", Arg::OptionalFlag}, {"lineId", Arg::OptionalText}}}},
    {"vpn_status", Runs::Async},
    {"set_route_mode", Runs::Async, {{{"mode", Arg::Text}}}},
    {"set_country_preference", Runs::Async, {{{"countryCode", Arg::OptionalText}}}},
    {"set_ai_egress", Runs::Async, {{{"countryCode", Arg::OptionalText}}}},
    {"get_client_settings", Runs::Task},
    {"set_auto_update_rules", Runs::Task, {{{"enabled", Arg::Flag}}}},
    {"update_rule_package", Runs::Task},
    {"network_diagnostic", Runs::Task},
    {"check_update", Runs::Task},
    {"install_update", Runs::Task},
    {"set_start_on_boot", Runs::AtOnce, {{{"enabled", Arg::Flag}}}},
    {"open_external_url", Runs::AtOnce, {{{"url", Arg::Text}}}},
    {"copy_to_clipboard", Runs::AtOnce, {{{"text", Arg::Text}}}},
    {"set_strategy_mode", Runs::AtOnce, {{{"mode", Arg::Text}}}},
    {"select_line", Runs::AtOnce, {{{"id", Arg::Text}}}},
});

const decltype(kCommands)& command_table();

// Exact, case-sensitive match; nullptr when the name is none of them.
const CommandInfo* find_command(std::string_view name);

// The key a binding reads, checked against the table while compiling: a key
// the table does not list for `command` with that kind does not compile.
consteval std::string_view arg_key(std::string_view command, std::string_view key, Arg kind) {
  for (const auto& c : kCommands) {
    if (c.name != command) continue;
    for (const auto& a : c.args) {
      if (!a.key.empty() && a.key == key && a.kind == kind) return key;
    }
  }
  throw "argument not listed for this command in kCommands";
}

}  // namespace qv::app

// The command table and each command's binding: a new command is one entry
// in each list, here. A binding takes the arguments in the listed order and
// calls the command's body in its group; only select_line is answered here.
// Every key read goes through arg_key, so it matches the table, and the two
// lists are checked against each other while compiling.

#include "app/backend/dispatch/command_table.h"

#include <stdexcept>
#include <string>

#include "app/backend/account/account_commands.h"
#include "app/backend/connection/ai_egress.h"
#include "app/backend/connection/connect.h"
#include "app/backend/connection/country.h"
#include "app/backend/connection/restore.h"
#include "app/backend/connection/route_mode.h"
#include "app/backend/connection/status.h"
#include "app/backend/diagnostics/diagnostics_commands.h"
#include "app/backend/dispatch/dispatcher.h"
#include "app/backend/rules/rules_commands.h"
#include "app/backend/settings/settings_commands.h"
#include "app/backend/system/system_commands.h"
#include "app/backend/tasks/awaiting.h"
#include "app/backend/updates/updates_commands.h"

namespace qv::app {
namespace {

// Each entry gives a command's name, how it runs and the keys its binding reads, each with its
// kind, in reading order; an entry without a list lets arg_key vouch for no key. The entry order
// also fixes the order of kBindings and what command_table returns.
constexpr std::array kCommands = std::to_array<CommandInfo>({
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

// The key a binding reads, checked against the table while compiling: a key
// the table does not list for `command` with that kind does not compile.
consteval std::string_view arg_key(std::string_view command, std::string_view key, Arg kind) {
  // Being consteval, this runs only while compiling; reaching the throw makes the call not a
  // constant expression. A binding reading, say, a key refresh does not list, or forceLatencyProbe
  // as Arg::Flag, fails to build.
  for (const auto& c : kCommands) {
    if (c.name != command) continue;
    for (const auto& a : c.args) {
      // An empty key never matches, so an empty slot in an entry cannot vouch for a key.
      if (!a.key.empty() && a.key == key && a.kind == kind) return key;
    }
  }
  throw "argument not listed for this command in kCommands";
}

// Ignores both arguments and always returns the same failure; the binding below still takes and
// checks id first.
CommandResult select_line(const std::string&, AppState&) { return BridgeResponse::fail("暂未开放此功能"); }

// A binding holds its command's name, for the order check, and a plain function pointer, so
// kBindings can be a constexpr array; the unary + turns each captureless lambda into such a
// pointer.
struct Binding {
  std::string_view name;
  Invocation (*bind)(const Arguments&, AppState&, AppHandle&);
};

// In the table's order.
constexpr std::array<Binding, kCommands.size()> kBindings = {{
    {"ready", +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return connection::ready(s); }},
    {"refresh",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       // The -> Invocation return type wraps whatever the body returns into the Invocation
       // variant, since one pointer type must serve every entry.
       return connection::refresh(s, a.optional_flag(arg_key("refresh", "forceLatencyProbe", Arg::OptionalFlag)));
     }},
    {"catalog", +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return account::catalog(s); }},
    {"login",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       // A missing payload is rejected by name before read_login_request sees the document.
       return account::login(s, a.login_request(arg_key("login", "payload", Arg::LoginRequest)));
     }},
    {"register",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       return account::register_account(s, a.register_request(arg_key("register", "payload", Arg::RegisterRequest)));
     }},
    {"request_register_code",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       // Registration codes use the PasswordResetRequest record kind as well.
       auto request =
           a.password_reset_request(arg_key("request_register_code", "payload", Arg::PasswordResetRequest));
       return account::request_register_code(s, std::move(request));
     }},
    {"request_password_reset",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       auto request =
           a.password_reset_request(arg_key("request_password_reset", "payload", Arg::PasswordResetRequest));
       return account::request_password_reset(s, std::move(request));
     }},
    {"confirm_password_reset",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       // key is computed while compiling and kept as a constant before the record is read.
       constexpr auto key = arg_key("confirm_password_reset", "payload", Arg::PasswordResetConfirmRequest);
       auto request = a.password_reset_confirm_request(key);
       return account::confirm_password_reset(s, std::move(request));
     }},
    {"logout", +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return account::logout(s); }},
    {"app_devices", +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return account::app_devices(s); }},
    {"remove_device",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       // id must be a JSON string; missing, null or any other kind is rejected.
       return account::remove_device(s, a.text(arg_key("remove_device", "id", Arg::Text)));
     }},
    {"create_app_order",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       auto request = a.app_order_request(arg_key("create_app_order", "payload", Arg::AppOrderRequest));
       return account::create_app_order(s, std::move(request));
     }},
    {"app_order_status",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       return account::app_order_status(s, a.text(arg_key("app_order_status", "orderId", Arg::Text)));
     }},
    {"record_installation",
     +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return account::record_installation(s); }},
    {"toggle_vpn",
     +[](const Arguments& a, AppState& s, AppHandle& app) -> Invocation {
       // Separate statements fix the order: connected is checked before lineId, so its rejection
       // wins when both are bad; either may be missing or null.
       auto connected = a.optional_flag(arg_key("toggle_vpn", "connected", Arg::OptionalFlag));
       auto line_id = a.optional_text(arg_key("toggle_vpn", "lineId", Arg::OptionalText));
       return connection::toggle_vpn(s, app, connected, std::move(line_id));
     }},
    {"vpn_status", +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return connection::vpn_status(s); }},
    {"set_route_mode",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       return connection::set_route_mode(s, a.text(arg_key("set_route_mode", "mode", Arg::Text)));
     }},
    {"set_country_preference",
     +[](const Arguments& a, AppState& s, AppHandle& app) -> Invocation {
       // A null countryCode reaches the body as nullopt, as a missing one does.
       auto country_code = a.optional_text(arg_key("set_country_preference", "countryCode", Arg::OptionalText));
       return connection::set_country_preference(s, app, std::move(country_code));
     }},
    {"set_ai_egress",
     +[](const Arguments& a, AppState& s, AppHandle& app) -> Invocation {
       auto country_code = a.optional_text(arg_key("set_ai_egress", "countryCode", Arg::OptionalText));
       return connection::set_ai_egress(s, app, std::move(country_code));
     }},
    {"get_client_settings",
     +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return settings::get_client_settings(s); }},
    {"set_auto_update_rules",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       // enabled must be a JSON boolean; 1 or "true" is rejected.
       return rules::set_auto_update_rules(s, a.flag(arg_key("set_auto_update_rules", "enabled", Arg::Flag)));
     }},
    {"update_rule_package",
     +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return rules::update_rule_package(s); }},
    {"network_diagnostic",
     +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return diagnostics::network_diagnostic(s); }},
    {"check_update", +[](const Arguments&, AppState& s, AppHandle&) -> Invocation { return updates::check_update(s); }},
    {"install_update",
     +[](const Arguments&, AppState& s, AppHandle& app) -> Invocation { return updates::install_update(s, app); }},
    {"set_start_on_boot",
     +[](const Arguments& a, AppState&, AppHandle&) -> Invocation {
       // set_start_on_boot, open_external_url and copy_to_clipboard take no state, only their
       // argument.
       return settings::set_start_on_boot(a.flag(arg_key("set_start_on_boot", "enabled", Arg::Flag)));
     }},
    {"open_external_url",
     +[](const Arguments& a, AppState&, AppHandle&) -> Invocation {
       return system::open_external_url(a.text(arg_key("open_external_url", "url", Arg::Text)));
     }},
    {"copy_to_clipboard",
     +[](const Arguments& a, AppState&, AppHandle&) -> Invocation {
       return system::copy_to_clipboard(a.text(arg_key("copy_to_clipboard", "text", Arg::Text)));
     }},
    {"set_strategy_mode",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       return settings::set_strategy_mode(s, a.text(arg_key("set_strategy_mode", "mode", Arg::Text)));
     }},
    {"select_line",
     +[](const Arguments& a, AppState& s, AppHandle&) -> Invocation {
       return select_line(a.text(arg_key("select_line", "id", Arg::Text)), s);
     }},
}};

// Checks index by index that the name matches kCommands and the pointer is set. A binding left out
// at the end leaves a value-initialised slot with an empty name and a null pointer, and two
// swapped entries mismatch on name. Either way the static_assert below stops the build.
consteval bool every_command_bound() {
  for (size_t i = 0; i < kCommands.size(); ++i) {
    if (kBindings[i].name != kCommands[i].name || kBindings[i].bind == nullptr) return false;
  }
  return true;
}
static_assert(every_command_bound(), "kBindings must bind every command of kCommands, in its order");

}  // namespace

// A view of the static table, valid for the whole program.
std::span<const CommandInfo> command_table() { return kCommands; }

// Linear search in table order: the first entry with that name, or nullptr when none has it.
const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Invocation bind_command(std::string_view name, const Arguments& args, AppState& state, AppHandle& app) {
  const CommandInfo* command = find_command(name);
  if (!command) throw std::out_of_range("no command " + std::string(name));
  // The entry's offset in kCommands is also its binding's offset, as the static_assert guarantees:
  // login is entry 3, so kBindings[3] binds it; an unknown name has already thrown
  // std::out_of_range naming it.
  return kBindings[static_cast<size_t>(command - kCommands.data())].bind(args, state, app);
}

CommandResult run_command(std::string_view name, const Arguments& args, AppState& state, AppHandle& app) {
  // An awaitable body goes to block_on and its result is returned; otherwise the Invocation must
  // already hold a CommandResult, which is moved out.
  Invocation invocation = bind_command(name, args, state, app);
  if (auto* body = std::get_if<boost::asio::awaitable<CommandResult>>(&invocation)) return block_on(std::move(*body));
  return std::get<CommandResult>(std::move(invocation));
}

}  // namespace qv::app

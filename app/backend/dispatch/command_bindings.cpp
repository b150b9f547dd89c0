// Binds each command's arguments, in the listed order, and calls its body.
// Only select_line is answered here; every other body lives in its group.
// Every key read goes through arg_key, so it matches the command table.

#include <functional>
#include <unordered_map>

#include "app/backend/tasks/awaiting.h"

#include "app/backend/account/account_commands.h"
#include "app/backend/connection/connection_commands.h"
#include "app/backend/diagnostics/diagnostics_commands.h"
#include "app/backend/dispatch/command_table.h"
#include "app/backend/dispatch/dispatcher.h"
#include "app/backend/rules/rules_commands.h"
#include "app/backend/settings/settings_commands.h"
#include "app/backend/system/system_commands.h"
#include "app/backend/updates/updates_commands.h"

namespace qv::app {
namespace {

using Binding = std::function<Invocation(const Arguments&, AppState&, AppHandle&)>;

// Ignores both arguments and always answers with the same failure response; its binding still
// takes id first, so a missing or non-string id is rejected before this runs.
CommandResult select_line(const std::string&, AppState&) {
  return BridgeResponse::fail("暂未开放此功能");
}

// A function-local static built once on the first call; its keys view string literals, so they
// stay valid for the program's lifetime. Each binding takes its arguments one by one, and the
// first that cannot be taken throws ArgumentRejected before the body is called.
const std::unordered_map<std::string_view, Binding>& bindings() {
  static const std::unordered_map<std::string_view, Binding> table = {
      {"ready", [](const Arguments&, AppState& s, AppHandle&) { return connection::ready(s); }},
      {"refresh",
       [](const Arguments& a, AppState& s, AppHandle&) {
         // A missing or null forceLatencyProbe reaches refresh as nullopt; any other non-boolean
         // value is rejected.
         return connection::refresh(s, a.optional_flag(arg_key("refresh", "forceLatencyProbe", Arg::OptionalFlag)));
       }},
      {"catalog", [](const Arguments&, AppState& s, AppHandle&) { return account::catalog(s); }},
      {"login",
       [](const Arguments& a, AppState& s, AppHandle&) {
         // The login record is read from the payload key by its record reader; a missing payload
         // is rejected by name before the reader runs.
         return account::login(s, a.login_request(arg_key("login", "payload", Arg::LoginRequest)));
       }},
      {"register",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return account::register_account(s, a.register_request(arg_key("register", "payload", Arg::RegisterRequest)));
       }},
      {"request_register_code",
       [](const Arguments& a, AppState& s, AppHandle&) {
         // Registration codes are requested with the same record kind as password resets,
         // PasswordResetRequest.
         auto request =
             a.password_reset_request(arg_key("request_register_code", "payload", Arg::PasswordResetRequest));
         return account::request_register_code(s, std::move(request));
       }},
      {"request_password_reset",
       [](const Arguments& a, AppState& s, AppHandle&) {
         auto request =
             a.password_reset_request(arg_key("request_password_reset", "payload", Arg::PasswordResetRequest));
         return account::request_password_reset(s, std::move(request));
       }},
      {"confirm_password_reset",
       [](const Arguments& a, AppState& s, AppHandle&) {
         constexpr auto key = arg_key("confirm_password_reset", "payload", Arg::PasswordResetConfirmRequest);
         auto request = a.password_reset_confirm_request(key);
         return account::confirm_password_reset(s, std::move(request));
       }},
      {"logout", [](const Arguments&, AppState& s, AppHandle&) { return account::logout(s); }},
      {"app_devices", [](const Arguments&, AppState& s, AppHandle&) { return account::app_devices(s); }},
      {"remove_device",
       [](const Arguments& a, AppState& s, AppHandle&) {
         // id must be a JSON string; a missing id or one of another kind, null included, is
         // rejected.
         return account::remove_device(s, a.text(arg_key("remove_device", "id", Arg::Text)));
       }},
      {"create_app_order",
       [](const Arguments& a, AppState& s, AppHandle&) {
         auto request = a.app_order_request(arg_key("create_app_order", "payload", Arg::AppOrderRequest));
         return account::create_app_order(s, std::move(request));
       }},
      {"app_order_status",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return account::app_order_status(s, a.text(arg_key("app_order_status", "orderId", Arg::Text)));
       }},
      {"record_installation",
       [](const Arguments&, AppState& s, AppHandle&) { return account::record_installation(s); }},
      {"toggle_vpn",
       [](const Arguments& a, AppState& s, AppHandle& app) {
         // Separate statements fix the reading order: connected is taken before lineId, so a bad
         // connected is reported even when lineId is bad too; both may be absent or null.
         auto connected = a.optional_flag(arg_key("toggle_vpn", "connected", Arg::OptionalFlag));
         auto line_id = a.optional_text(arg_key("toggle_vpn", "lineId", Arg::OptionalText));
         return connection::toggle_vpn(s, app, connected, std::move(line_id));
       }},
      {"vpn_status", [](const Arguments&, AppState& s, AppHandle&) { return connection::vpn_status(s); }},
      {"set_route_mode",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return connection::set_route_mode(s, a.text(arg_key("set_route_mode", "mode", Arg::Text)));
       }},
      {"set_country_preference",
       [](const Arguments& a, AppState& s, AppHandle& app) {
         // A null countryCode is passed on as nullopt, the same as a missing one.
         auto country_code = a.optional_text(arg_key("set_country_preference", "countryCode", Arg::OptionalText));
         return connection::set_country_preference(s, app, std::move(country_code));
       }},
      {"set_ai_egress",
       [](const Arguments& a, AppState& s, AppHandle& app) {
         auto country_code = a.optional_text(arg_key("set_ai_egress", "countryCode", Arg::OptionalText));
         return connection::set_ai_egress(s, app, std::move(country_code));
       }},
      {"get_client_settings",
       [](const Arguments&, AppState& s, AppHandle&) { return settings::get_client_settings(s); }},
      {"set_auto_update_rules",
       [](const Arguments& a, AppState& s, AppHandle&) {
         // enabled must be a JSON boolean; 1 or "true" is rejected.
         return rules::set_auto_update_rules(s, a.flag(arg_key("set_auto_update_rules", "enabled", Arg::Flag)));
       }},
      {"update_rule_package",
       [](const Arguments&, AppState& s, AppHandle&) { return rules::update_rule_package(s); }},
      {"network_diagnostic",
       [](const Arguments&, AppState& s, AppHandle&) { return diagnostics::network_diagnostic(s); }},
      {"check_update", [](const Arguments&, AppState& s, AppHandle&) { return updates::check_update(s); }},
      {"install_update",
       [](const Arguments&, AppState& s, AppHandle& app) { return updates::install_update(s, app); }},
      {"set_start_on_boot",
       [](const Arguments& a, AppState&, AppHandle&) {
         // set_start_on_boot, open_external_url and copy_to_clipboard get no state, only their
         // argument.
         return settings::set_start_on_boot(a.flag(arg_key("set_start_on_boot", "enabled", Arg::Flag)));
       }},
      {"open_external_url",
       [](const Arguments& a, AppState&, AppHandle&) {
         return system::open_external_url(a.text(arg_key("open_external_url", "url", Arg::Text)));
       }},
      {"copy_to_clipboard",
       [](const Arguments& a, AppState&, AppHandle&) {
         return system::copy_to_clipboard(a.text(arg_key("copy_to_clipboard", "text", Arg::Text)));
       }},
      {"set_strategy_mode",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return settings::set_strategy_mode(s, a.text(arg_key("set_strategy_mode", "mode", Arg::Text)));
       }},
      {"select_line",
       [](const Arguments& a, AppState& s, AppHandle&) {
         // The lambda passes the id first and the state second, matching the local function's
         // order.
         return select_line(a.text(arg_key("select_line", "id", Arg::Text)), s);
       }},
  };
  return table;
}

}  // namespace

// at throws std::out_of_range for a name with no binding; otherwise the binding returns an
// Invocation holding either a finished CommandResult or an awaitable body.
Invocation bind_command(std::string_view name, const Arguments& args, AppState& state, AppHandle& app) {
  return bindings().at(name)(args, state, app);
}

CommandResult run_command(std::string_view name, const Arguments& args, AppState& state, AppHandle& app) {
  Invocation invocation = bind_command(name, args, state, app);
  // An awaitable body is handed to block_on and its result returned; otherwise the variant must
  // hold a CommandResult, which is moved out.
  if (auto* body = std::get_if<boost::asio::awaitable<CommandResult>>(&invocation)) return block_on(std::move(*body));
  return std::get<CommandResult>(std::move(invocation));
}

}  // namespace qv::app

// Binds each command's arguments, in the listed order, and calls its body.
// Only select_line is answered here; every other body lives in its group.

#include <functional>
#include <unordered_map>

#include "app/backend/account/account_commands.h"
#include "app/backend/connection/connection_commands.h"
#include "app/backend/diagnostics/diagnostics_commands.h"
#include "app/backend/dispatch/dispatcher.h"
#include "app/backend/rules/rules_commands.h"
#include "app/backend/settings/settings_commands.h"
#include "app/backend/system/system_commands.h"
#include "app/backend/updates/updates_commands.h"

namespace qv::app {
namespace {

using Binding = std::function<CommandResult(const Arguments&, AppState&, AppHandle&)>;

CommandResult select_line(const std::string&, AppState&) {
  return BridgeResponse::fail("暂未开放此功能");
}

const std::unordered_map<std::string_view, Binding>& bindings() {
  static const std::unordered_map<std::string_view, Binding> table = {
      {"ready", [](const Arguments&, AppState& s, AppHandle&) { return connection::ready(s); }},
      {"refresh",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return connection::refresh(s, a.optional_flag("forceLatencyProbe"));
       }},
      {"catalog", [](const Arguments&, AppState& s, AppHandle&) { return account::catalog(s); }},
      {"login",
       [](const Arguments& a, AppState& s, AppHandle&) { return account::login(s, a.login_request("payload")); }},
      {"register",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return account::register_account(s, a.register_request("payload"));
       }},
      {"request_register_code",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return account::request_register_code(s, a.password_reset_request("payload"));
       }},
      {"request_password_reset",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return account::request_password_reset(s, a.password_reset_request("payload"));
       }},
      {"confirm_password_reset",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return account::confirm_password_reset(s, a.password_reset_confirm_request("payload"));
       }},
      {"logout", [](const Arguments&, AppState& s, AppHandle&) { return account::logout(s); }},
      {"app_devices", [](const Arguments&, AppState& s, AppHandle&) { return account::app_devices(s); }},
      {"remove_device",
       [](const Arguments& a, AppState& s, AppHandle&) { return account::remove_device(s, a.text("id")); }},
      {"create_app_order",
       [](const Arguments& a, AppState& s, AppHandle&) {
         return account::create_app_order(s, a.app_order_request("payload"));
       }},
      {"app_order_status",
       [](const Arguments& a, AppState& s, AppHandle&) { return account::app_order_status(s, a.text("orderId")); }},
      {"record_installation",
       [](const Arguments&, AppState& s, AppHandle&) { return account::record_installation(s); }},
      {"toggle_vpn",
       [](const Arguments& a, AppState& s, AppHandle& app) {
         auto connected = a.optional_flag("connected");
         auto line_id = a.optional_text("lineId");
         return connection::toggle_vpn(s, app, connected, std::move(line_id));
       }},
      {"vpn_status", [](const Arguments&, AppState& s, AppHandle&) { return connection::vpn_status(s); }},
      {"set_route_mode",
       [](const Arguments& a, AppState& s, AppHandle&) { return connection::set_route_mode(s, a.text("mode")); }},
      {"set_country_preference",
       [](const Arguments& a, AppState& s, AppHandle& app) {
         return connection::set_country_preference(s, app, a.optional_text("countryCode"));
       }},
      {"set_ai_egress",
       [](const Arguments& a, AppState& s, AppHandle& app) {
         return connection::set_ai_egress(s, app, a.optional_text("countryCode"));
       }},
      {"get_client_settings",
       [](const Arguments&, AppState& s, AppHandle&) { return settings::get_client_settings(s); }},
      {"set_auto_update_rules",
       [](const Arguments& a, AppState& s, AppHandle&) { return rules::set_auto_update_rules(s, a.flag("enabled")); }},
      {"update_rule_package",
       [](const Arguments&, AppState& s, AppHandle&) { return rules::update_rule_package(s); }},
      {"network_diagnostic",
       [](const Arguments&, AppState& s, AppHandle&) { return diagnostics::network_diagnostic(s); }},
      {"check_update", [](const Arguments&, AppState& s, AppHandle&) { return updates::check_update(s); }},
      {"install_update",
       [](const Arguments&, AppState& s, AppHandle& app) { return updates::install_update(s, app); }},
      {"set_start_on_boot",
       [](const Arguments& a, AppState&, AppHandle&) { return settings::set_start_on_boot(a.flag("enabled")); }},
      {"open_external_url",
       [](const Arguments& a, AppState&, AppHandle&) { return system::open_external_url(a.text("url")); }},
      {"copy_to_clipboard",
       [](const Arguments& a, AppState&, AppHandle&) { return system::copy_to_clipboard(a.text("text")); }},
      {"set_strategy_mode",
       [](const Arguments& a, AppState& s, AppHandle&) { return settings::set_strategy_mode(s, a.text("mode")); }},
      {"select_line", [](const Arguments& a, AppState& s, AppHandle&) { return select_line(a.text("id"), s); }},
  };
  return table;
}

}  // namespace

CommandResult run_command(std::string_view name, const Arguments& args, AppState& state, AppHandle& app) {
  return bindings().at(name)(args, state, app);
}

}  // namespace qv::app

#include "app/backend/dispatch/command_table.h"

namespace qv::app {

const std::array<CommandInfo, 30>& command_table() {
  static constexpr std::array<CommandInfo, 30> table = {{
      {"ready", Runs::Task},
      {"refresh", Runs::Task},
      {"catalog", Runs::Task},
      {"login", Runs::Task},
      {"register", Runs::Task},
      {"request_register_code", Runs::Task},
      {"request_password_reset", Runs::Task},
      {"confirm_password_reset", Runs::Task},
      {"logout", Runs::Task},
      {"app_devices", Runs::Task},
      {"remove_device", Runs::Task},
      {"create_app_order", Runs::Task},
      {"app_order_status", Runs::Task},
      {"record_installation", Runs::Task},
      {"toggle_vpn", Runs::Task},
      {"vpn_status", Runs::Task},
      {"set_route_mode", Runs::Task},
      {"set_country_preference", Runs::Task},
      {"set_ai_egress", Runs::Task},
      {"get_client_settings", Runs::Task},
      {"set_auto_update_rules", Runs::Task},
      {"update_rule_package", Runs::Task},
      {"network_diagnostic", Runs::Task},
      {"check_update", Runs::Task},
      {"install_update", Runs::Task},
      {"set_start_on_boot", Runs::AtOnce},
      {"open_external_url", Runs::AtOnce},
      {"copy_to_clipboard", Runs::AtOnce},
      {"set_strategy_mode", Runs::AtOnce},
      {"select_line", Runs::AtOnce},
  }};
  return table;
}

const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace qv::app

#include "app/backend/connection/connection_commands.h"

#include "app/backend/bridge/not_built_yet.h"

namespace qv::app::connection {

CommandResult ready(AppState&) { return command_not_built_yet("ready"); }
CommandResult refresh(AppState&, std::optional<bool>) { return command_not_built_yet("refresh"); }
CommandResult toggle_vpn(AppState&, AppHandle&, std::optional<bool>, std::optional<std::string>) {
  return command_not_built_yet("toggle_vpn");
}
CommandResult vpn_status(AppState&) { return command_not_built_yet("vpn_status"); }
CommandResult set_route_mode(AppState&, const std::string&) { return command_not_built_yet("set_route_mode"); }
CommandResult set_country_preference(AppState&, AppHandle&, std::optional<std::string>) {
  return command_not_built_yet("set_country_preference");
}
CommandResult set_ai_egress(AppState&, AppHandle&, std::optional<std::string>) {
  return command_not_built_yet("set_ai_egress");
}

}  // namespace qv::app::connection

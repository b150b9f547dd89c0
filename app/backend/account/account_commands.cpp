#include "app/backend/account/account_commands.h"

#include "app/backend/bridge/not_built_yet.h"

namespace qv::app::account {

CommandResult login(AppState&, const LoginRequest&) { return command_not_built_yet("login"); }
CommandResult logout(AppState&) { return command_not_built_yet("logout"); }
CommandResult register_account(AppState&, const RegisterRequest&) { return command_not_built_yet("register"); }
CommandResult request_register_code(AppState&, const PasswordResetRequest&) {
  return command_not_built_yet("request_register_code");
}
CommandResult request_password_reset(AppState&, const PasswordResetRequest&) {
  return command_not_built_yet("request_password_reset");
}
CommandResult confirm_password_reset(AppState&, const PasswordResetConfirmRequest&) {
  return command_not_built_yet("confirm_password_reset");
}
CommandResult catalog(AppState&) { return command_not_built_yet("catalog"); }
CommandResult app_devices(AppState&) { return command_not_built_yet("app_devices"); }
CommandResult remove_device(AppState&, const std::string&) { return command_not_built_yet("remove_device"); }
CommandResult create_app_order(AppState&, const AppOrderRequest&) { return command_not_built_yet("create_app_order"); }
CommandResult app_order_status(AppState&, const std::string&) { return command_not_built_yet("app_order_status"); }
CommandResult record_installation(AppState&) { return command_not_built_yet("record_installation"); }

}  // namespace qv::app::account

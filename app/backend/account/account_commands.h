#pragma once
// Account commands: sign-in and sign-out, sign-up and password reset,
// catalogue, devices, orders and the installation report.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/backend/bridge/command_result.h"
#include "app/backend/bridge/records.h"
#include "app/backend/state/app_state.h"

namespace qv::app::account {

CommandResult login(AppState& state, const LoginRequest& payload);
// Stops the tunnel first (on the application's loop), then signs out.
boost::asio::awaitable<CommandResult> logout(AppState& state);
CommandResult register_account(AppState& state, const RegisterRequest& payload);
CommandResult request_register_code(AppState& state, const PasswordResetRequest& payload);
CommandResult request_password_reset(AppState& state, const PasswordResetRequest& payload);
CommandResult confirm_password_reset(AppState& state, const PasswordResetConfirmRequest& payload);
CommandResult catalog(AppState& state);
CommandResult app_devices(AppState& state);
CommandResult remove_device(AppState& state, const std::string& id);
CommandResult create_app_order(AppState& state, const AppOrderRequest& payload);
CommandResult app_order_status(AppState& state, const std::string& order_id);
CommandResult record_installation(AppState& state);

// "<prefix>-" and 22 URL-safe base64 characters of 16 random bytes.
std::string new_idempotency_key(std::string_view prefix);
// 4 to 32 characters of a-z and 0-9 (after trimming and lower-casing).
bool valid_device_id(const std::string& id);

}  // namespace qv::app::account

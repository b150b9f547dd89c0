#pragma once
// Takes a command's arguments out of the page's argument object by the kinds
// of the command channel. The first argument that cannot be taken throws
// ArgumentRejected with the channel's exact text, before the body runs.

#include <optional>
#include <string>
#include <string_view>

#include "app/backend/bridge/records.h"
#include "app/backend/bridge/strict_json.h"

namespace qv::app {

struct ArgumentRejected {
  std::string text;
};

class Arguments {
 public:
  // `parsed` is the argument document; anything but an object has no keys.
  Arguments(std::string_view command, ParsedJson parsed);
  // Arguments sent as raw bytes: every argument that must be taken fails.
  static Arguments bytes_payload(std::string_view command);

  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;

  LoginRequest login_request(std::string_view key) const;
  RegisterRequest register_request(std::string_view key) const;
  PasswordResetRequest password_reset_request(std::string_view key) const;
  PasswordResetConfirmRequest password_reset_confirm_request(std::string_view key) const;
  AppOrderRequest app_order_request(std::string_view key) const;

 private:
  Arguments() = default;
  // The value under `key`, or nullptr when the key is missing. Throws for a
  // bytes payload or a key given twice.
  const nlohmann::json* lookup(std::string_view key) const;
  [[noreturn]] void reject(std::string_view key, std::string_view detail) const;
  [[noreturn]] void reject_missing(std::string_view key) const;
  template <typename Record, typename Reader>
  Record record(std::string_view key, Reader reader) const;

  std::string command_;
  ParsedJson parsed_;
  bool bytes_ = false;
};

}  // namespace qv::app

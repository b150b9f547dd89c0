#pragma once
// The five request records that commands take under the argument key
// "payload". Each is read from a JSON object (keys and aliases, each field at
// most once, unknown keys skipped) or from a JSON array (fields in declared
// order). Values are handed to the bodies unchanged: no trimming here.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/backend/bridge/strict_json.h"

namespace qv::app {

struct LoginRequest {
  std::string email;
  std::string password;
  std::string code;
  std::string trial_offer_token;
  // Handed out by the service with a device-limit refusal: a sign-in again
  // after a device was removed carries it instead of a new code.
  std::string device_limit_retry_token;
};

struct RegisterRequest {
  std::string email;
  std::string password;
  std::string code;
  std::string trial_offer_token;
};

struct PasswordResetRequest {
  std::string email;
};

struct PasswordResetConfirmRequest {
  std::string email;
  std::string code;
  std::string new_password;
};

struct AppOrderRequest {
  std::string plan_id;
  std::string billing_cycle;
  uint32_t quantity = 1;
  std::string payment_method;
  std::string dedicated_product_id;
};

// A record read, or the reader's error text ("missing field `email`", …).
template <typename Record>
struct RecordRead {
  bool ok = false;
  Record value{};
  std::string error;
};

// `doc` is the whole argument document and `pointer` the JSON pointer of the
// record inside it, so a key repeated in the page's text is refused too.
RecordRead<LoginRequest> read_login_request(const ParsedJson& doc, const std::string& pointer);
RecordRead<RegisterRequest> read_register_request(const ParsedJson& doc, const std::string& pointer);
RecordRead<PasswordResetRequest> read_password_reset_request(const ParsedJson& doc, const std::string& pointer);
RecordRead<PasswordResetConfirmRequest> read_password_reset_confirm_request(const ParsedJson& doc,
                                                                            const std::string& pointer);
RecordRead<AppOrderRequest> read_app_order_request(const ParsedJson& doc, const std::string& pointer);

}  // namespace qv::app

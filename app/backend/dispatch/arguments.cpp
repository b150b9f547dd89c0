/*
 * Every getter goes through lookup, which throws ArgumentRejected for a bytes payload or a
 * repeated key and gives null for a missing key or a non-object document. The getter then rejects
 * a missing required key or a value of the wrong kind, or returns the value. Optional getters
 * treat a missing key and a JSON null alike as absent. Record getters hand the parsed document and
 * a JSON pointer to a reader and throw its error text.
 */
#include "app/backend/dispatch/arguments.h"

namespace qv::app {

using json = nlohmann::json;

Arguments::Arguments(std::string_view command, ParsedJson parsed)
    : command_(command), parsed_(std::move(parsed)) {}

// parsed_ stays default, so every getter, optional ones too, throws in lookup.
Arguments Arguments::bytes_payload(std::string_view command) {
  Arguments a;
  a.command_ = std::string(command);
  a.bytes_ = true;
  return a;
}

void Arguments::reject(std::string_view key, std::string_view detail) const {
  throw ArgumentRejected{"invalid args `" + std::string(key) + "` for command `" + command_ +
                         "`: " + std::string(detail)};
}

void Arguments::reject_missing(std::string_view key) const {
  reject(key, "command " + command_ + " missing required key " + std::string(key));
}

const json* Arguments::lookup(std::string_view key) const {
  if (bytes_) {
    reject(key, "command " + command_ + " expected a value for key " + std::string(key) +
                    " but the IPC call used a bytes payload");
  }
  if (!parsed_.value.is_object()) return nullptr;
  auto it = parsed_.value.find(std::string(key));
  if (it == parsed_.value.end()) return nullptr;
  // The repeat check runs only for a key that is read and present, so a repeated key no getter
  // asks for goes unnoticed.
  if (parsed_.key_repeated("", key)) reject(key, "duplicate field `" + std::string(key) + "`");
  return &*it;
}

std::string Arguments::text(std::string_view key) const {
  const json* v = lookup(key);
  if (!v) reject_missing(key);
  if (!v->is_string()) reject(key, invalid_type(*v, "a string"));
  return v->get<std::string>();
}

bool Arguments::flag(std::string_view key) const {
  const json* v = lookup(key);
  if (!v) reject_missing(key);
  if (!v->is_boolean()) reject(key, invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

std::optional<std::string> Arguments::optional_text(std::string_view key) const {
  const json* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) reject(key, invalid_type(*v, "a string"));
  return v->get<std::string>();
}

std::optional<bool> Arguments::optional_flag(std::string_view key) const {
  const json* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) reject(key, invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

template <typename Record, typename Reader>
Record Arguments::record(std::string_view key, Reader reader) const {
  const json* v = lookup(key);
  if (!v) reject_missing(key);
  // The reader gets the whole parsed document, not *v, plus the pointer "/" and the key, e.g.
  // "/payload"; lookup has already applied the bytes, repeat and missing checks.
  auto read = reader(parsed_, "/" + std::string(key));
  if (!read.ok) reject(key, read.error);
  return std::move(read.value);
}

LoginRequest Arguments::login_request(std::string_view key) const {
  return record<LoginRequest>(key, read_login_request);
}
RegisterRequest Arguments::register_request(std::string_view key) const {
  return record<RegisterRequest>(key, read_register_request);
}
PasswordResetRequest Arguments::password_reset_request(std::string_view key) const {
  return record<PasswordResetRequest>(key, read_password_reset_request);
}
PasswordResetConfirmRequest Arguments::password_reset_confirm_request(std::string_view key) const {
  return record<PasswordResetConfirmRequest>(key, read_password_reset_confirm_request);
}
AppOrderRequest Arguments::app_order_request(std::string_view key) const {
  return record<AppOrderRequest>(key, read_app_order_request);
}

}  // namespace qv::app

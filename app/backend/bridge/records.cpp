/*
 * Reads the request records from a parsed argument document. Each reader function builds its field
 * table once, as a static, and hands it to read_record. read_record accepts the record either as a
 * JSON array in field order or as an object keyed by any of a field's spellings. Each Field's
 * store checks the JSON type and writes one member, and returns the error text that ends the read.
 * For objects, a key repeated in the text or a field given under two spellings is refused as a
 * duplicate, and unknown keys are skipped. Only the first error is returned, and ok is set only
 * when every step passed.
 */
#include "app/backend/bridge/records.h"

#include <functional>
#include <optional>
#include <vector>

namespace qv::app {
namespace {

using json = nlohmann::json;

// One field of a record: its keys (the first names it in messages), whether it
// may be left out, and how a JSON value is stored into it.
template <typename Record>
struct Field {
  // The accepted spellings; keys.front() is the name used in the duplicate-field and missing-field
  // messages.
  std::vector<std::string_view> keys;
  // A required field that is absent from an object, or falls past the end of a short array, fails
  // the read. An optional one keeps the record's default; for example, quantity stays 1.
  bool required;
  // Stores the value; returns an error text or nullopt.
  std::function<std::optional<std::string>(Record&, const json&)> store;
};

// Builds a store for any string member through a pointer to member, so one helper serves every
// text field of every record.
template <typename Record>
std::function<std::optional<std::string>(Record&, const json&)> text_into(std::string Record::*member) {
  return [member](Record& r, const json& v) -> std::optional<std::string> {
    // Any non-string, null included, is refused and the member keeps its previous value.
    if (!v.is_string()) return invalid_type(v, "a string");
    r.*member = v.get<std::string>();
    return std::nullopt;
  };
}

// Stores only non-negative integers that fit 32 bits. 4294967295 is stored. 4294967296 and -1 both
// get the "invalid value …, expected u32" text, while 1.5 or "3" get invalid_type.
std::optional<std::string> store_u32(uint32_t& out, const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > 0xFFFFFFFFull) return "invalid value: " + describe_unexpected(v) + ", expected u32";
    out = static_cast<uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) return "invalid value: " + describe_unexpected(v) + ", expected u32";
  return invalid_type(v, "u32");
}

template <typename Record>
RecordRead<Record> read_record(const ParsedJson& doc, const std::string& pointer, std::string_view struct_name,
                               const std::vector<Field<Record>>& fields) {
  RecordRead<Record> out;
  // at() throws when the pointer names no value, and nothing here catches it, so the pointer must
  // exist in the document.
  const json& v = doc.value.at(json::json_pointer(pointer));
  const std::string expected = "struct " + std::string(struct_name);
  if (v.is_array()) {
    const size_t n = v.size();
    // A longer array is refused before anything is stored: six elements against LoginRequest's
    // five fields gives "invalid length 6, expected fewer elements in array".
    if (n > fields.size()) {
      out.error = "invalid length " + std::to_string(n) + ", expected fewer elements in array";
      return out;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      // A short array is accepted only if all missing trailing fields are optional. For
      // RegisterRequest, ["a","b","c"] reads with the token left empty, while ["a","b"] stops at
      // code with "invalid length 2, expected struct RegisterRequest with 4 elements".
      if (i >= n) {
        if (fields[i].required) {
          out.error = "invalid length " + std::to_string(n) + ", expected " + expected + " with " +
                      std::to_string(fields.size()) + " elements";
          return out;
        }
        continue;
      }
      if (auto err = fields[i].store(out.value, v[i])) {
        out.error = *err;
        return out;
      }
    }
    out.ok = true;
    return out;
  }
  // A scalar such as "x" gives "invalid type: string \"x\", expected struct LoginRequest".
  if (!v.is_object()) {
    out.error = invalid_type(v, expected);
    return out;
  }
  // The keys in the order they were sent, a repeated one at each place it
  // stands; where that order was not kept, in the object's own order, and a
  // repeated key is a duplicate where it first stands.
  const std::vector<std::string>* as_written = doc.keys_as_written(pointer);
  std::vector<std::string> keys;
  // The object's own keys appear once each, so here a repeat can only be found through
  // key_repeated.
  if (!as_written) {
    for (const auto& item : v.items()) keys.push_back(item.key());
  }
  // The seen flags are kept per field, not per key, so "plan_id" after "planId" counts as a second
  // giving of one field.
  std::vector<bool> seen(fields.size(), false);
  for (const std::string& key : as_written ? *as_written : keys) {
    // Two objects written under one repeated key share a pointer: only the last one's keys are here.
    const auto found = v.find(key);
    if (found == v.end()) continue;
    const json& value = *found;
    for (size_t i = 0; i < fields.size(); ++i) {
      bool matches = false;
      // Keys are distinct across fields in these tables, so a key matches at most one field; a key
      // that matches none is skipped without error.
      for (auto k : fields[i].keys) matches = matches || k == key;
      if (!matches) continue;
      // A field given twice: once under each spelling, or one key repeated.
      if (seen[i] || (!as_written && doc.key_repeated(pointer, key))) {
        out.error = "duplicate field `" + std::string(fields[i].keys.front()) + "`";
        return out;
      }
      seen[i] = true;
      if (auto err = fields[i].store(out.value, value)) {
        out.error = *err;
        return out;
      }
    }
  }
  // Missing fields are checked only after every present key was stored, so a type error is
  // reported ahead of a missing field. Of several missing fields, the first in table order is
  // named.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) {
      out.error = "missing field `" + std::string(fields[i].keys.front()) + "`";
      return out;
    }
  }
  out.ok = true;
  return out;
}

}  // namespace

RecordRead<LoginRequest> read_login_request(const ParsedJson& doc, const std::string& pointer) {
  // Built once, on the first call; the stores hold only member pointers, so every call shares the
  // same table.
  static const std::vector<Field<LoginRequest>> fields = {
      {{"email"}, true, text_into(&LoginRequest::email)},
      {{"password"}, false, text_into(&LoginRequest::password)},
      {{"code"}, false, text_into(&LoginRequest::code)},
      {{"trialOfferToken"}, false, text_into(&LoginRequest::trial_offer_token)},
      {{"deviceLimitRetryToken"}, false, text_into(&LoginRequest::device_limit_retry_token)},
  };
  // Only email is required, so a one-element array or {"email":"…"} is a complete LoginRequest.
  return read_record(doc, pointer, "LoginRequest", fields);
}

RecordRead<RegisterRequest> read_register_request(const ParsedJson& doc, const std::string& pointer) {
  static const std::vector<Field<RegisterRequest>> fields = {
      {{"email"}, true, text_into(&RegisterRequest::email)},
      {{"password"}, true, text_into(&RegisterRequest::password)},
      {{"code"}, true, text_into(&RegisterRequest::code)},
      {{"trialOfferToken", "trial_offer_token"}, false, text_into(&RegisterRequest::trial_offer_token)},
  };
  return read_record(doc, pointer, "RegisterRequest", fields);
}

RecordRead<PasswordResetRequest> read_password_reset_request(const ParsedJson& doc, const std::string& pointer) {
  static const std::vector<Field<PasswordResetRequest>> fields = {
      {{"email"}, true, text_into(&PasswordResetRequest::email)},
  };
  return read_record(doc, pointer, "PasswordResetRequest", fields);
}

RecordRead<PasswordResetConfirmRequest> read_password_reset_confirm_request(const ParsedJson& doc,
                                                                            const std::string& pointer) {
  // No camelCase spelling: "newPassword" is skipped like any unknown key.
  static const std::vector<Field<PasswordResetConfirmRequest>> fields = {
      {{"email"}, true, text_into(&PasswordResetConfirmRequest::email)},
      {{"code"}, true, text_into(&PasswordResetConfirmRequest::code)},
      {{"new_password"}, true, text_into(&PasswordResetConfirmRequest::new_password)},
  };
  return read_record(doc, pointer, "PasswordResetConfirmRequest", fields);
}

RecordRead<AppOrderRequest> read_app_order_request(const ParsedJson& doc, const std::string& pointer) {
  // Quantity goes through store_u32 because it is numeric. Since billingCycle is required and
  // second, the shortest accepted array has two elements.
  static const std::vector<Field<AppOrderRequest>> fields = {
      {{"planId", "plan_id"}, false, text_into(&AppOrderRequest::plan_id)},
      {{"billingCycle", "billing_cycle"}, true, text_into(&AppOrderRequest::billing_cycle)},
      {{"quantity"}, false,
       [](AppOrderRequest& r, const json& v) { return store_u32(r.quantity, v); }},
      {{"paymentMethod", "payment_method"}, false, text_into(&AppOrderRequest::payment_method)},
      {{"dedicatedProductId", "dedicated_product_id"}, false, text_into(&AppOrderRequest::dedicated_product_id)},
  };
  return read_record(doc, pointer, "AppOrderRequest", fields);
}

}  // namespace qv::app

/*
 * Connects the C entry points to the two controllers. Each request text is bounded, checked as
 * UTF-8 and parsed as a JSON object, and a rejected one is answered with kInvalidRequestText at
 * once. An accepted one goes to its controller with a lambda that serialises the answer and passes
 * it to the C callback with the caller's id.
 */
#include "app/backend/daemon/request_entries.h"

#include <cstring>
#include <optional>

#include "helper/protocol/constants.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/utf8.h"

namespace qv::app::daemon {

namespace {

std::optional<nlohmann::json> parse_request(const char* json) {
  if (json == nullptr) return std::nullopt;
  // strnlen looks at most one byte past the limit, so an oversized buffer is judged without
  // scanning further; exactly kMaxMessageBytes is still accepted.
  const std::size_t length = ::strnlen(json, helper::kMaxMessageBytes + 1);
  if (length > helper::kMaxMessageBytes) return std::nullopt;
  const std::string_view text(json, length);
  if (!helper::is_valid_utf8(text)) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

void answer(qv_reply_callback callback, uint64_t id, const nlohmann::json& reply) {
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8 inside strings; such a reply is sent as "{}", so
    // the callback still runs exactly once.
    text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    text = "{}";
  }
  // The text lives only until this returns, so the callback has to copy anything it keeps.
  callback(id, text.c_str());
}

// The request both entries take, or none after the invalid-request answer
// (nothing at all without a callback).
std::optional<nlohmann::json> accepted_request(const char* json, uint64_t id, qv_reply_callback callback) {
  if (callback == nullptr) return std::nullopt;
  auto request = parse_request(json);
  // A null callback already returned above, so an invalid request gets exactly one answer here.
  if (!request) callback(id, kInvalidRequestText);
  return request;
}

}  // namespace

}  // namespace qv::app::daemon

extern "C" void qv_service_request(const char* json, uint64_t id, qv_reply_callback callback) {
  using namespace qv::app::daemon;
  auto request = accepted_request(json, id, callback);
  if (!request) return;
  service_controller()->request(std::move(*request),
                                [id, callback](nlohmann::json reply) { answer(callback, id, reply); });
}

extern "C" void qv_previous_vpn_request(const char* json, uint64_t id, qv_reply_callback callback) {
  using namespace qv::app::daemon;
  auto request = accepted_request(json, id, callback);
  if (!request) return;
  ask_previous_controller(*request, [id, callback](nlohmann::json reply) { answer(callback, id, reply); });
}

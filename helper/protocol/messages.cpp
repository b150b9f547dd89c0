/*
 * Shared helpers for request and reply JSON: they build the error reply, serialise a request,
 * size-check and parse a reply body, and map action strings to RequestAction. Failures in parsing
 * or serialising come back as nullopt, not as exceptions.
 */
#include "helper/protocol/messages.h"

#include "helper/protocol/constants.h"

namespace qv::helper {

nlohmann::json error_reply(std::string_view text) {
  return nlohmann::json{{"ok", false}, {"error", text}};
}

std::optional<std::string> encode_request(const nlohmann::json& request) {
  try {
    // dump's default error handling throws on invalid UTF-8; the catch turns that into nullopt.
    return request.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> decode_reply(std::string_view body) {
  // The size is checked before parsing, so an oversized body is never parsed.
  if (body.size() > kMaxMessageBytes) return std::nullopt;
  // With exceptions off, invalid JSON yields a discarded value, which the object check below
  // rejects.
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return std::nullopt;
  return reply;
}

// The comparisons are exact and case-sensitive, so "Ping" is Unknown.
RequestAction parse_action(std::string_view name) {
  if (name == action::kPing) return RequestAction::Ping;
  if (name == action::kStatus) return RequestAction::Status;
  if (name == action::kStop) return RequestAction::Stop;
  if (name == action::kStart) return RequestAction::Start;
  if (name == action::kConfigure) return RequestAction::Configure;
  if (name == action::kSetRouteMode) return RequestAction::SetRouteMode;
  if (name == action::kUpdateConnection) return RequestAction::UpdateConnection;
  return RequestAction::Unknown;
}

// Unlike action_of, this separates a missing or non-string action (nullopt) from an unrecognised
// name (Unknown).
std::optional<RequestAction> request_action(const nlohmann::json& request) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find("action");
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return parse_action(it->get_ref<const std::string&>());
}

std::string action_of(const nlohmann::json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("action");
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace qv::helper

#include "helper/protocol/messages.h"

#include <cstdint>

#include "helper/protocol/constants.h"

namespace qv::helper {

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;   // no overlongs
      if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;   // no overlongs
      if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i - 1 < extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

nlohmann::json error_reply(std::string_view text) {
  return nlohmann::json{{"ok", false}, {"error", text}};
}

std::optional<std::string> encode_request(const nlohmann::json& request) {
  try {
    return request.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> decode_reply(std::string_view body) {
  if (body.size() > kMaxMessageBytes) return std::nullopt;
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return std::nullopt;
  return reply;
}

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

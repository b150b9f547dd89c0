#pragma once
// Request and reply objects of the helper socket, shared by the daemon and the
// application's client: the action names, the error reply, and the checks both
// sides apply to a body before they trust it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::helper {

namespace action {
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kConfigure = "configure";
inline constexpr std::string_view kSetRouteMode = "set_route_mode";
inline constexpr std::string_view kUpdateConnection = "update_connection";
}  // namespace action

// The actions a request names; Unknown for any other string.
enum class RequestAction { Ping, Status, Stop, Start, Configure, SetRouteMode, UpdateConnection, Unknown };

// One of the names above exactly, else Unknown.
RequestAction parse_action(std::string_view name);

// The action of a request object; nullopt when it is no object or its
// "action" is missing or no string.
std::optional<RequestAction> request_action(const nlohmann::json& request);

// {"ok":false,"error":text}
nlohmann::json error_reply(std::string_view text);

// Compact JSON text of a request ("action" and the rest, keys in ascending
// order); nullopt when the object cannot be encoded (invalid UTF-8 in a string).
std::optional<std::string> encode_request(const nlohmann::json& request);

// The reply object when `body` is at most kMaxMessageBytes of JSON whose top
// level is an object; nullopt otherwise.
std::optional<nlohmann::json> decode_reply(std::string_view body);

// The request's "action" when it is a string, else the empty string.
std::string action_of(const nlohmann::json& request);

}  // namespace qv::helper

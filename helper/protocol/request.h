#pragma once
// A request as the application sends it to the daemon: what it asks for, as
// one of the actions the daemon knows, and the intent that orders it among the
// user's connection changes. Written to JSON here only, with the daemon's own
// action names and configuration writer, so the daemon's readers
// (request_action, read_configuration) read back exactly what was meant.
//
// On the wire: compact, keys in ascending byte order: "action", then
// "configuration" (start, configure, update_connection), "intent" (when there
// is one; never with ping or status, which no intent orders) and "mode"
// (set_route_mode). The daemon ignores the intent.

#include <compare>
#include <cstdint>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "helper/protocol/configuration.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/route_mode.h"

namespace qv::helper {

// The number of one connection change: a newer change has a larger one.
struct Intent {
  std::uint64_t value = 0;
  friend auto operator<=>(const Intent&, const Intent&) = default;
};

namespace request {
struct Ping {};
struct Status {};
struct Stop {};
struct Start {
  Configuration configuration;
};
struct Configure {
  Configuration configuration;
};
struct UpdateConnection {
  Configuration configuration;
};
struct SetRouteMode {
  RouteMode mode = RouteMode::Rule;
};
}  // namespace request

using RequestBody = std::variant<request::Ping, request::Status, request::Stop, request::Start,
                                 request::Configure, request::UpdateConnection, request::SetRouteMode>;

struct Request {
  RequestBody body;
  std::optional<Intent> intent;
};

// The action a body names on the wire.
RequestAction action_of(const RequestBody& body);

// The request object; its compact text (encode_request) is what travels.
nlohmann::json to_json(const Request& request);

}  // namespace qv::helper

/*
 * Writes a typed request as the JSON object the daemon reads. action_of maps each body alternative
 * to its RequestAction. to_json writes that action's wire name, then the member that only some
 * bodies carry (configuration or mode), then the intent when the action is one an intent orders.
 * Both visits name every alternative, so a new alternative in RequestBody does not compile until
 * both visits handle it.
 */
#include "helper/protocol/request.h"

#include "helper/protocol/overloaded.h"

namespace qv::helper {

RequestAction action_of(const RequestBody& body) {
  return std::visit(Overloaded{
                        [](const request::Ping&) { return RequestAction::Ping; },
                        [](const request::Status&) { return RequestAction::Status; },
                        [](const request::Stop&) { return RequestAction::Stop; },
                        [](const request::Start&) { return RequestAction::Start; },
                        [](const request::Configure&) { return RequestAction::Configure; },
                        [](const request::UpdateConnection&) { return RequestAction::UpdateConnection; },
                        [](const request::SetRouteMode&) { return RequestAction::SetRouteMode; },
                    },
                    body);
}

nlohmann::json to_json(const Request& request) {
  const RequestAction action = action_of(request.body);
  nlohmann::json object = {{"action", wire_name(action)}};
  // The object keeps its keys sorted (nlohmann's default map), so the order in which members are
  // added here does not shape the text.
  std::visit(Overloaded{
                 [](const request::Ping&) {},
                 [](const request::Status&) {},
                 [](const request::Stop&) {},
                 [&object](const request::Start& r) { object["configuration"] = to_json(r.configuration); },
                 [&object](const request::Configure& r) { object["configuration"] = to_json(r.configuration); },
                 [&object](const request::UpdateConnection& r) { object["configuration"] = to_json(r.configuration); },
                 [&object](const request::SetRouteMode& r) { object["mode"] = wire_name(r.mode); },
             },
             request.body);
  // An intent on ping or status is dropped: Status with Intent{9} writes only the action.
  const bool ordered = action != RequestAction::Ping && action != RequestAction::Status;
  if (ordered && request.intent) object["intent"] = request.intent->value;
  return object;
}

}  // namespace qv::helper

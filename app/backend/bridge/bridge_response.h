#pragma once
// The answer of every application command: ok, message, app, data — always
// all four, in that order, written compactly. `app` carries the account
// payload for the bodies that return it; `data` the command's result.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::app {

struct BridgeResponse {
  bool ok = false;
  std::string message;
  std::optional<nlohmann::json> app;   // none and a JSON null both write null
  std::optional<nlohmann::json> data;

  // ok true, the message, no app, `value` as data.
  static BridgeResponse data_of(std::string message, nlohmann::json value);
  // ok false, the message, no app, no data.
  static BridgeResponse fail(std::string message);

  // {"ok":…,"message":…,"app":…,"data":…} with no white space.
  std::string to_json() const;
};

// The builders under the names the command bodies use.
inline BridgeResponse data(std::string message, nlohmann::json value) {
  return BridgeResponse::data_of(std::move(message), std::move(value));
}
inline BridgeResponse fail(std::string message) { return BridgeResponse::fail(std::move(message)); }
// Every member as given: the ok flag, the message, the account payload, the result.
inline BridgeResponse answer(bool ok, std::string message, std::optional<nlohmann::json> app = std::nullopt,
                             std::optional<nlohmann::json> result = std::nullopt) {
  return BridgeResponse{ok, std::move(message), std::move(app), std::move(result)};
}
// The ok flag, the message and the result, no account payload.
inline BridgeResponse answer_data(bool ok, std::string message, nlohmann::json value) {
  return answer(ok, std::move(message), std::nullopt, std::move(value));
}

}  // namespace qv::app

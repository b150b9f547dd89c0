#pragma once
// The outcome of a live connection update ("updateConnection" of a reply);
// never an error: a failure is an outcome with a code and a message.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::helper {

struct UpdateOutcome {
  bool ok = false;
  std::string code;     // "" when applied
  std::string message;  // "" when applied
  // Of an applied update, inside the daemon: "activeCandidateId",
  // "exitCountryCode" and, when the engine reported one, "generation". Not
  // part of "updateConnection".
  nlohmann::json identity = nlohmann::json::object();

  static UpdateOutcome applied(nlohmann::json identity = nlohmann::json::object()) {
    return {true, "", "", std::move(identity)};
  }
  static UpdateOutcome failed(std::string code, std::string message) {
    return {false, std::move(code), std::move(message), nlohmann::json::object()};
  }
};

// {"code":..,"message":..,"ok":..}
nlohmann::json to_json(const UpdateOutcome& outcome);

// A reply's "updateConnection": "ok" must be a boolean; a missing or
// non-string "code" or "message" reads as "". nullopt when it is no object or
// "ok" is missing.
std::optional<UpdateOutcome> parse_update_outcome(const nlohmann::json& member);

}  // namespace qv::helper

#pragma once
// The outcome of a live connection update ("updateConnection" of a reply);
// never an error: a failure is an outcome with a code and a message. The
// daemon writes it; the application reads it as an UpdateReport.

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

// A reply's "updateConnection" as the application reads it, whatever build of
// the daemon wrote it: applied only when "ok" is the boolean true; a "code" or
// "message" that is no text (or a member that is no object) reads as absent.
struct UpdateReport {
  bool applied = false;
  std::optional<std::string> code;
  std::string message;  // "" when absent
  // Where the update left the connection: the reply's own "exitCountryCode"
  // and "activeCandidateId", beside "updateConnection" (the state the daemon
  // lays the update's identity over). "" when absent or no text.
  std::string exit_country_code;
  std::string active_candidate_id;
};

// `member` is "updateConnection", `reply` the whole reply around it.
UpdateReport read_update_report(const nlohmann::json& member, const nlohmann::json& reply = nlohmann::json::object());

}  // namespace qv::helper

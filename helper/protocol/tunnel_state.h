#pragma once
// The tunnel state a reply carries: the phase and the members the daemon's
// lifecycle owns, over whatever else the state holds (the engine's status
// while connected: "coreVersion", "activeCandidateId", "exitCountryCode",
// "sample" and the rest). Written to and read from JSON here only.
//
// Owned members: "engine", "connected", "connecting", "status" (the phase),
// "error", "routeMode", "countryPreference". Everything else stays in
// `details` as it came.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/protocol/tunnel_phase.h"

namespace qv::helper {

struct TunnelState {
  TunnelPhase phase = TunnelPhase::Stopped;
  bool connected = false;
  bool connecting = false;
  std::string engine = "quorcore";
  std::optional<std::string> error;               // while connecting (""), when failed (the text)
  std::optional<nlohmann::json> route_mode;       // when connected: "rule" or "global" as reported
  std::optional<nlohmann::json> country_preference;  // when connected: the configuration's, as sent
  nlohmann::json details = nlohmann::json::object();

  // The reported route mode and country as texts; nullptr when absent or of
  // another type (kept above as it came).
  const std::string* route_mode_text() const;
  const std::string* country_preference_text() const;

  // Lays an object's members over the state (its values win). An owned
  // member lands in its field; one of the wrong type (or an unknown
  // "status") is kept in details as it came and written back unchanged.
  void lay_over(const nlohmann::json& members);
};

// The state as it travels: details first, the owned members over them.
nlohmann::json to_json(const TunnelState& state);

// Any object reads; a missing or unknown "status" reads as stopped, a
// non-boolean "connected"/"connecting" as false. A state written by to_json
// reads back to the same bytes.
TunnelState parse_tunnel_state(const nlohmann::json& object);

}  // namespace qv::helper

/*
 * Converts tunnel states to and from JSON. parse_tunnel_state starts from a default state and lays
 * the object over it. lay_over moves each owned member of the right type into its field and erases
 * it from details, and keeps everything else in details. to_json copies details and adds each
 * owned field only where details lacks that key, so a member kept as it came is written back
 * unchanged.
 */
#include "helper/protocol/tunnel_state.h"

namespace qv::helper {

using nlohmann::json;

namespace {

const std::string* text_of(const std::optional<json>& member) {
  // Points into the stored json, so the pointer stays valid only while that member is neither
  // replaced nor reset.
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

}  // namespace

const std::string* TunnelState::route_mode_text() const { return text_of(route_mode); }
const std::string* TunnelState::country_preference_text() const { return text_of(country_preference); }

void TunnelState::lay_over(const json& members) {
  if (!members.is_object()) return;
  if (!details.is_object()) details = json::object();
  for (const auto& [key, value] : members.items()) {
    if (key == "status" && value.is_string()) {
      if (const auto phase_read = parse_tunnel_phase(value.get_ref<const std::string&>())) {
        phase = *phase_read;
        // Erased so that an unread "status" kept in details by an earlier lay_over no longer hides
        // this field when to_json writes.
        details.erase(key);
        continue;
      }
    } else if (key == "connected" && value.is_boolean()) {
      connected = value.get<bool>();
      details.erase(key);
      continue;
    } else if (key == "connecting" && value.is_boolean()) {
      connecting = value.get<bool>();
      details.erase(key);
      continue;
    } else if (key == "engine" && value.is_string()) {
      engine = value.get<std::string>();
      details.erase(key);
      continue;
    } else if (key == "error" && value.is_string()) {
      error = value.get<std::string>();
      details.erase(key);
      continue;
    } else if (key == "routeMode") {
      route_mode = value;
      details.erase(key);
      continue;
    } else if (key == "countryPreference") {
      country_preference = value;
      details.erase(key);
      continue;
    }
    // Not an owned member, or one of the wrong type: kept as it came.
    details[key] = value;
  }
}

json to_json(const TunnelState& state) {
  json object = state.details.is_object() ? state.details : json::object();
  // A member kept in details (one that did not read) stands as it came.
  const auto put = [&object](const char* key, json value) {
    if (!object.contains(key)) object[key] = std::move(value);
  };
  put("engine", state.engine);
  put("connected", state.connected);
  put("connecting", state.connecting);
  put("status", wire_name(state.phase));
  if (state.error) put("error", *state.error);
  if (state.route_mode) put("routeMode", *state.route_mode);
  if (state.country_preference) put("countryPreference", *state.country_preference);
  return object;
}

TunnelState parse_tunnel_state(const json& object) {
  TunnelState state;
  state.lay_over(object);
  return state;
}

}  // namespace qv::helper

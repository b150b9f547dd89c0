#pragma once
// The in-memory session that every command shares through AppState, guarded
// by AppState::session_mutex: who is signed in and the user's wishes for the
// connection. Nothing here follows the tunnel: its state is the daemon
// controller's.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/protocol/country_code.h"
#include "helper/protocol/route_mode.h"

namespace qv::app {

// The route mode as "session.json" keeps it: the file's text survives a save
// ("foo" stays "foo"), and every reader takes exactly "global" as global and
// everything else as rule.
struct RouteModeSetting {
  std::string stored = "rule";  // "" after sign-out

  helper::RouteMode mode() const { return stored == "global" ? helper::RouteMode::Global : helper::RouteMode::Rule; }
  void set(helper::RouteMode mode) { stored = std::string(helper::wire_name(mode)); }
};

struct ClientSession {
  helper::CountryCode country_preference;  // empty: the fastest line
  RouteModeSetting route_mode;
  std::string strategy_mode = "selected";
  std::optional<std::string> session_token;
  std::optional<std::string> email;
  std::optional<std::string> selected_line_id;
  std::optional<nlohmann::json> app;  // cached account payload
};

}  // namespace qv::app

#pragma once
// The in-memory session that every command shares through AppState, guarded
// by AppState::session_mutex. Readers treat every route mode other than
// "global" as "rule".

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::app {

struct ClientSession {
  std::string country_preference;  // empty, or two upper-case letters
  std::string route_mode = "rule";
  std::string strategy_mode = "selected";
  std::optional<std::string> session_token;
  std::optional<std::string> email;
  std::optional<std::string> selected_line_id;
  std::optional<nlohmann::json> app;  // cached account payload
  bool connected = false;
  bool connecting = false;
};

}  // namespace qv::app

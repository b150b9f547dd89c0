/*
 * Entry points for the connection commands: each forwards to its body function, filling in
 * defaults for absent page arguments.
 */
#include "app/backend/connection/connection_commands.h"

#include "app/backend/account/session_file.h"
#include "app/backend/connection/ai_egress.h"
#include "app/backend/connection/connect.h"
#include "app/backend/connection/country.h"
#include "app/backend/connection/restore.h"
#include "app/backend/connection/route_mode.h"
#include "app/backend/connection/status.h"

namespace qv::app::connection {

AsyncResult ready(AppState& state) { return ready_body(state); }
CommandResult refresh(AppState& state, std::optional<bool> force_latency_probe) {
  // An absent flag means no forced latency probe.
  return refresh_body(state, force_latency_probe.value_or(false));
}
// The page's line id is accepted but left unnamed and dropped; only `connected` reaches the body.
AsyncResult toggle_vpn(AppState& state, AppHandle& app, std::optional<bool> connected, std::optional<std::string>) {
  return toggle_vpn_body(state, app, connected);
}
AsyncResult vpn_status(AppState& state) { return vpn_status_body(state); }
AsyncResult set_route_mode(AppState& state, std::string mode) { return set_route_mode_body(state, std::move(mode)); }
AsyncResult set_country_preference(AppState& state, AppHandle& app, std::optional<std::string> country_code) {
  // The page's one country reading: the session's rule.
  return set_country_preference_body(state, app, account::country_from_user_text(country_code.value_or("")));
}
AsyncResult set_ai_egress(AppState& state, AppHandle& app, std::optional<std::string> country_code) {
  // An absent code is passed on as the empty text.
  return set_ai_egress_body(state, app, country_code.value_or(""));
}

}  // namespace qv::app::connection

#include "app/backend/connection/status.h"

#include <mutex>
#include <optional>

#include "app/backend/account/session_file.h"
#include "app/backend/connection/helper_link.h"
#include "app/backend/files/client_files.h"
#include "app/backend/daemon/daemon_road.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
namespace channel = daemon;

std::string text_or_empty(const json& reply, const char* key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& reply, const char* key) {
  if (!reply.is_object()) return false;
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// The failure as the log keeps it: a text of ours reads "<what failed>：
// <detail>", and the detail is the library's or the service's own words
// (a certificate's names, the service's reply), which stay out of the log.
std::string what_failed(const std::string& error) { return error.substr(0, error.find("：")); }

}  // namespace

void log_status_transition(const json& reply) {
  channel::LoggedStatus now{text_or_empty(reply, "status"), text_or_empty(reply, "error"), flag(reply, "connected")};
  std::lock_guard lock(channel::last_logged_status_mutex);
  const auto& last = channel::last_logged_status;
  if (last && last->status == now.status && last->error == now.error && last->connected == now.connected) return;
  append_client_log("Mac VPN status phase=" + now.status + " connected=" + (now.connected ? "true" : "false") +
                    " message=" + text_or_empty(reply, "message") + " error=" + what_failed(now.error));
  channel::last_logged_status = std::move(now);
}

void reset_status_log_for_tests() {
  std::lock_guard lock(channel::last_logged_status_mutex);
  channel::last_logged_status.reset();
}

CommandResult vpn_status_body(AppState& state) {
  auto result = request({{"action", "status"}});
  if (!result.ok()) return CommandError{result.message()};
  json reply = std::move(result.value());
  log_status_transition(reply);
  {
    std::lock_guard lock(state.session_mutex);
    ClientSession& s = state.session;
    s.connected = flag(reply, "connected");
    s.connecting = s.connected || flag(reply, "connecting");
    if (s.connected && !configuration_busy().load(std::memory_order_acquire)) {
      bool changed = false;
      if (reply.is_object()) {
        if (auto it = reply.find("countryPreference"); it != reply.end() && it->is_string()) {
          auto country = account::normalized_country_preference(it->get<std::string>());
          if (country && *country != s.country_preference) {
            s.country_preference = *country;
            changed = true;
          }
        }
        const std::string mode = text_or_empty(reply, "routeMode");
        if ((mode == "rule" || mode == "global") && mode != s.route_mode) {
          s.route_mode = mode;
          changed = true;
        }
      }
      if (changed) account::save_session(s);
    }
    if (reply.is_object()) reply["countryPreference"] = s.country_preference;
  }
  return data("VPN 状态", std::move(reply));
}

}  // namespace qv::app::connection

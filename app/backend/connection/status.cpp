#include "app/backend/connection/status.h"

#include <mutex>
#include <optional>

#include "app/backend/account/session_file.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/page_reply.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/files/client_files.h"
#include "app/backend/tasks/awaiting.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;

// The last daemon status written to the client log.
struct LoggedStatus {
  std::string status;
  std::string error;
  bool connected = false;
  bool operator==(const LoggedStatus&) const = default;
};
std::mutex g_logged_mutex;
std::optional<LoggedStatus> g_logged;  // guarded by g_logged_mutex

// The failure as the log keeps it: a text of ours reads "<what failed>：
// <detail>", and the detail is the library's or the service's own words
// (a certificate's names, the service's reply), which stay out of the log.
std::string what_failed(const std::string& error) { return error.substr(0, error.find("：")); }

// While connected and no change is being applied, the session follows what
// the running tunnel uses; true when it changed.
bool mirror_into(ClientSession& session, const helper::TunnelState& state) {
  bool changed = false;
  if (const std::string* country = state.country_preference_text()) {
    if (auto code = account::country_from_user_text(*country); code && *code != session.country_preference) {
      session.country_preference = *code;
      changed = true;
    }
  }
  const std::string* mode_text = state.route_mode_text();
  if (const auto mode = mode_text ? helper::parse_route_mode(*mode_text) : std::nullopt;
      mode && helper::wire_name(*mode) != session.route_mode.stored) {
    session.route_mode.set(*mode);
    changed = true;
  }
  return changed;
}

}  // namespace

void log_status_transition(const helper::DaemonReply& reply) {
  LoggedStatus now{reply.status.value_or(""), reply.envelope.error.value_or(""), reply.connected.value_or(false)};
  std::lock_guard lock(g_logged_mutex);
  if (g_logged == now) return;
  append_client_log("Mac VPN status phase=" + now.status + " connected=" + (now.connected ? "true" : "false") +
                    " message=" + reply.message.value_or("") + " error=" + what_failed(now.error));
  g_logged = std::move(now);
}

void reset_status_log_for_tests() {
  std::lock_guard lock(g_logged_mutex);
  g_logged.reset();
}

boost::asio::awaitable<CommandResult> vpn_status(AppState& state) {
  auto status = daemon::checked(co_await daemon::ask(daemon::command::Status{}));
  if (!status.ok()) co_return CommandError{status.message()};
  helper::DaemonReply reply = std::move(status.value());
  log_status_transition(reply);
  bool changed = false;
  {
    std::lock_guard lock(state.session_mutex);
    if (reply.state.connected && !configuration_busy().load(std::memory_order_acquire)) {
      changed = mirror_into(state.session, reply.state);
    }
    // The page always sees the session's wish.
    reply.object["countryPreference"] = state.session.country_preference.text();
  }
  if (changed) {
    co_await on_workers([&state] {
      std::lock_guard lock(state.session_mutex);
      account::save_session(state.session);
    });
  }
  co_return data("VPN 状态", page_reply(std::move(reply)));
}

}  // namespace qv::app::connection

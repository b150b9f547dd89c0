#pragma once
// The back end's single shared state: created once at start-up before any
// command runs, borrowed by every command body for the life of the process.
// The HTTP client is safe for concurrent use and needs no lock; the session is
// only touched with session_mutex held, and that mutex is never held across a
// network request, a helper request or a wait.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/backend/http/service_client.h"
#include "app/backend/state/client_session.h"
#include "app/backend/state/tunnel_stopper.h"

namespace qv::app {

struct AppState {
  explicit AppState(http::ServiceClient client, ClientSession initial = {})
      : http(std::move(client)), session(std::move(initial)) {}

  http::ServiceClient http;

  std::mutex session_mutex;
  ClientSession session;  // guarded by session_mutex

  // The signed-in session's token, read under session_mutex.
  std::optional<std::string> session_token() {
    std::lock_guard lock(session_mutex);
    return session.session_token;
  }

  // Set once at start-up by the daemon road; absent means no tunnel can run.
  std::shared_ptr<TunnelStopper> tunnel_stopper;

  // Prepares an account payload for the page (selected line, payload, whether
  // to probe latencies afresh). Set once at start-up by the lines component;
  // until then account::app_payload_for_display withholds the connection.
  std::function<nlohmann::json(const std::optional<std::string>&, const nlohmann::json&, bool)> prepare_for_display;
};

}  // namespace qv::app

#include "app/backend/startup/startup.h"

#include "app/backend/account/session_file.h"
#include "app/backend/files/client_files.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/daemon/tunnel_stop.h"
#include "app/backend/lines/display.h"

namespace qv::app {

StartedBackEnd start_back_end(http::ClientSettings settings) {
  append_client_log("application boot");
  StartedBackEnd out;
  if (settings.origin.empty() || settings.trust_anchors_pem.empty()) {
    out.error = "failed to create HTTP client";
    return out;
  }
  http::ServiceClient client(std::move(settings));
  out.state = std::make_unique<AppState>(std::move(client), account::load_session_at_startup());
  // The page's copy of the account state carries latencies and no endpoint secrets.
  lines::install_display_preparation(*out.state, [] { return daemon::service_controller()->connected(); });
  // Sign-out stops the tunnel through the daemon's controller first.
  out.state->tunnel_stopper = daemon::tunnel_stopper();
  return out;
}

}  // namespace qv::app

#pragma once
// The back end's part of the application's start-up, run once before the
// commands are registered: log the boot, build the shared HTTP client,
// rebuild the session from "session.json" and the secret stores, and install
// the display preparation of the account state.

#include <memory>
#include <string>

#include "app/backend/state/app_state.h"

namespace qv::app {

struct StartedBackEnd {
  std::unique_ptr<AppState> state;
  std::string error;  // "failed to create HTTP client" when the client cannot be built
};

StartedBackEnd start_back_end(http::ClientSettings settings = http::default_client_settings());

}  // namespace qv::app

#pragma once
// The application's one link to the helper daemon: a typed request in, the
// daemon's reply read once (or a failure of its kind) out. It is the only
// place that writes a request to JSON (the contract's writer) and reads a
// reply (read_daemon_reply); helper::HelperClient keeps the socket, the
// frames, the 3 s / 90 s timers and the daemon's identity check.
//
// Threads: the application's loop only; `done` runs once, always later, on
// that loop (never inside send()).

#include <functional>
#include <memory>

#include "app/backend/daemon/answer.h"
#include "helper/client/helper_client.h"
#include "helper/protocol/request.h"

namespace qv::app::daemon {

class DaemonLink {
 public:
  explicit DaemonLink(helper::HelperClientOptions options);

  void send(const helper::Request& request, std::function<void(Answer)> done);
  // After an installation: the next send opens a fresh connection to the new daemon.
  void reconnect();

 private:
  helper::HelperClientOptions options_;
  std::unique_ptr<helper::HelperClient> client_;
};

}  // namespace qv::app::daemon

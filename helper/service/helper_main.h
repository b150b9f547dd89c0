#pragma once
// Process entry of the helper daemon, shared by the real executable and the
// service tests' daemon (which plugs in a scripted request handler).
//
// Order at start: the real user id must be root (else exit 1); the previous
// engine's leftovers are cleaned up; the daemon configuration naming the allowed
// application is read (missing or unreadable: exit 2); the listening socket is
// taken from socket activation or bound at the socket path (failure: exit 3);
// then the main loop runs. SIGTERM or SIGINT stop the tunnel and restore the
// network before the process exits with 0.
//
// Options: --config <file> (default /etc/quorvelin/helper.conf),
//          --socket <path> (default /run/quorvelin/helper.sock; ignored when
//          socket-activated).

#include <functional>
#include <memory>

#include "helper/service/daemon_config.h"
#include "helper/service/request_handler.h"

namespace qv::helper {

inline constexpr int kExitNotRoot = 1;
inline constexpr int kExitConfiguration = 2;
inline constexpr int kExitListener = 3;

struct HelperEntry {
  // Removes what a previous engine left behind; its outcome does not matter.
  std::function<void()> remove_legacy;
  // Builds the request handler once the listener is ready.
  std::function<std::unique_ptr<RequestHandler>(const DaemonConfig&)> make_handler;
};

int run_helper(int argc, char** argv, const HelperEntry& entry);

}  // namespace qv::helper

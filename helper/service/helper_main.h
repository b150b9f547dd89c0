#pragma once
// Process entry of the helper daemon, shared by the real executable and the
// service tests' daemon (which plugs in a scripted request handler).
//
// Order at start: the real user id must be root (else exit 1); SIGTERM and
// SIGINT are held back until the main loop can answer them; the previous
// engine's leftovers are cleaned up; the daemon configuration naming the allowed
// application is read (missing or unreadable: exit 2); the request handler is
// built, which puts back what a crashed daemon left in the system's network
// settings; the listening socket is taken from socket activation or bound at
// the socket path (failure: exit 3); then the main loop runs. SIGTERM or SIGINT
// stop the tunnel and restore the network before the process exits with 0,
// also when they arrive while the daemon is still starting.
//
// Options: --config <file> (default /etc/quorvelin/helper.conf),
//          --socket <path> (default /run/quorvelin/helper.sock; ignored when
//          socket-activated),
//          --restore-network  only put back what a daemon that did not end
//          cleanly left in the system's network settings, then exit 0, or 4
//          when something was left that could not be put back (run at boot,
//          before the socket is set up).

#include <functional>
#include <memory>

#include "helper/service/daemon_config.h"
#include "helper/service/request_handler.h"

namespace qv::helper {

inline constexpr int kExitNotRoot = 1;
inline constexpr int kExitConfiguration = 2;
inline constexpr int kExitListener = 3;
inline constexpr int kExitNetworkNotRestored = 4;

struct HelperEntry {
  // Removes what a previous engine left behind; its outcome does not matter.
  std::function<void()> remove_legacy;
  // Builds the request handler (before the listener appears).
  std::function<std::unique_ptr<RequestHandler>(const DaemonConfig&)> make_handler;
  // Puts back a crashed daemon's network leftovers (--restore-network);
  // false when they could not be put back.
  std::function<bool(const DaemonConfig&)> restore_network;
};

int run_helper(int argc, char** argv, const HelperEntry& entry);

}  // namespace qv::helper

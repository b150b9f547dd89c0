#pragma once
// The quit hold: the application never ends while the tunnel it started may be
// up. Both roads to an exit wait until the daemon has confirmed the stop:
//
//  - the quit question (tray or window "Quit", the desktop's application quit,
//    SIGTERM/SIGINT/SIGHUP): install_quit_handler() puts the quit handler in
//    place; each held question sends "stop" and then answers the question
//    (quit on success; on failure report and keep running);
//  - the event loop's exit requests: exit_requested() holds every request
//    until one stop succeeded (exit_gate 0 -> 1 -> 2), then lets the next
//    request through.
// Both only start the stop on the road (daemon_road.h) and go on; its answer
// finishes the hold from the controller's thread. No thread is started here.
//
// stop_blocking() is the synchronous stop that sign-out uses.

#include <memory>
#include <string>

#include "app/backend/daemon/daemon_road.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/tunnel_stopper.h"

namespace qv::app::daemon {

// On the GUI thread, once, during the shell's setup. A failure text ends start-up.
Result<void> install_quit_handler(AppHandle& app);
// On the GUI thread for every exit request; true lets it through now.
bool exit_requested(AppHandle& app);
// Logs "app exit VPN cleanup unconfirmed: <message>" and shows the window.
void report_exit_failure(AppHandle& app, const std::string& message);
// Blocking: a fresh intent, "stop" to the daemon, then the previous generation.
Answer stop_blocking();
// stop_blocking() for sign-out.
std::shared_ptr<TunnelStopper> tunnel_stopper();

// Tests only: forget the handle and reset the gate.
void reset_quit_hold_for_tests();

}  // namespace qv::app::daemon

// The quit handler's callback (GUI thread); only starts the stop.
extern "C" void qv_daemon_quit_requested(void);

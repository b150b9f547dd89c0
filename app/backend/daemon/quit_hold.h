#pragma once
// The quit hold: the application never ends while the tunnel it started may be
// up. Both roads to an exit wait until the daemon has confirmed the stop:
//
//  - the quit question (tray or window "Quit", the desktop's application quit,
//    SIGTERM/SIGINT/SIGHUP): install_quit_handler() puts the quit handler in
//    place; each held question stops the tunnel and then answers the
//    question (quit on success; on failure report and keep running);
//  - the event loop's exit requests: exit_requested() holds every request
//    until one stop succeeded (exit_gate 0 -> 1 -> 2), then lets the next
//    request through.
// Both only start the stop (tunnel_stop.h) on the application's loop and go
// on; its end finishes the hold from there. No thread is started here.

#include <atomic>
#include <cstdint>
#include <string>

#include "app/backend/state/app_handle.h"
#include "app/core/result.h"

namespace qv::app::daemon {

// Progress of the exit-request hold: 0 idle, 1 stop under way, 2 stop done.
extern std::atomic<uint8_t> exit_gate;

// On the GUI thread, once, during the shell's setup. A failure text ends start-up.
quorvelin_core::Result<void> install_quit_handler(AppHandle& app);
// On the GUI thread for every exit request; true lets it through now.
bool exit_requested(AppHandle& app);
// Logs "app exit VPN cleanup unconfirmed: <message>" and shows the window.
void report_exit_failure(AppHandle& app, const std::string& message);

// Tests only: forget the handle and reset the gate.
void reset_quit_hold_for_tests();

}  // namespace qv::app::daemon

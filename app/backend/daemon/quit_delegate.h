#pragma once
// The desktop's quit question, held until the back end has stopped the tunnel.
//
// The shell asks quit_question() for every way the user or the session asks to
// quit (tray or window "Quit", the desktop's application quit, SIGTERM,
// SIGINT, SIGHUP). With a handler installed the answer is "later": the
// question is remembered as the pending quit and the back end's callback runs
// once, from the GUI loop; further questions while one is pending wait for the
// same reply. reply_to_quit() answers the held question on the GUI thread.
//
// The GUI thread is the thread that owns GLib's default main context;
// installing, the questions and the answers all happen there.

#include <functional>

namespace qv::app::daemon {

enum class QuitAnswer { kCancel, kLater };

// `decide` receives the held answer (true: quit now; false: keep running).
QuitAnswer quit_question(std::function<void(bool allow)> decide);
bool quit_handler_installed();
// The back end's callback for held questions. False off the GUI thread or
// without a callback.
bool install_quit_callback(std::function<void()> callback);
// From any thread: the reply hops to the GUI thread; without a pending quit it does nothing.
void reply_to_quit(bool allow);

// Turns SIGTERM, SIGINT and SIGHUP (GLib's Unix signal sources on the default
// main context) into quit questions answered through `decide`; while no
// handler is installed, `without_handler` runs instead. Stop with unwatch.
struct QuitSignalWatch {
  unsigned sources[3] = {0, 0, 0};
  void* state = nullptr;
};
QuitSignalWatch watch_quit_signals(std::function<void(bool allow)> decide, std::function<void()> without_handler);
void unwatch_quit_signals(QuitSignalWatch& watch);
bool quit_pending();

// Tests only: forget the handler and any pending quit.
void reset_quit_delegate_for_tests();

}  // namespace qv::app::daemon

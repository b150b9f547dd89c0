/*
 * Keeps one pending quit decision and the back end's callback as globals on the GUI thread.
 * quit_question stores the first decision and schedules the callback on the default main context.
 * reply_to_quit later hops to that context, takes the decision out and calls it. Signal watching
 * sends SIGTERM, SIGINT and SIGHUP through the same question, using a heap SignalState that the
 * watch owns until unwatch_quit_signals frees it.
 */
#include "app/backend/daemon/quit_delegate.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

#include <optional>

namespace qv::app::daemon {

namespace {

// Touched on the GUI thread only.
std::function<void()> g_callback;
std::optional<std::function<void(bool)>> g_pending;

bool on_gui_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace

QuitAnswer quit_question(std::function<void(bool allow)> decide) {
  // Without a callback nothing is held, and the caller is told to cancel.
  if (!g_callback) return QuitAnswer::kCancel;
  // A second question while one is pending drops its own decide and schedules nothing more; it
  // still answers kLater.
  if (!g_pending) {
    g_pending = std::move(decide);
    // The back end hears of it once this question has been answered "later".
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer) -> gboolean {
      if (g_callback) g_callback();
      return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
  }
  return QuitAnswer::kLater;
}

bool quit_handler_installed() { return static_cast<bool>(g_callback); }

bool install_quit_callback(std::function<void()> callback) {
  if (!on_gui_thread() || !callback) return false;
  g_callback = std::move(callback);
  return true;
}

void reply_to_quit(bool allow) {
  // The bool travels as the source's data pointer, so nothing is allocated or freed; called on the
  // GUI thread, the function may run at once.
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
    const bool allow = GPOINTER_TO_INT(data) != 0;
    // A reply with nothing pending, such as a second reply to the same question, is dropped.
    if (!g_pending) return G_SOURCE_REMOVE;
    auto decide = std::move(*g_pending);
    g_pending.reset();  // cleared first: the answer may ask again
    decide(allow);
    return G_SOURCE_REMOVE;
  }, GINT_TO_POINTER(allow ? 1 : 0), nullptr);
}

namespace {

struct SignalState {
  std::function<void(bool)> decide;
  std::function<void()> without_handler;
};

gboolean on_quit_signal(gpointer data) {
  auto* state = static_cast<SignalState*>(data);
  if (!quit_handler_installed()) {
    if (state->without_handler) state->without_handler();
  } else {
    quit_question(state->decide);
  }
  // G_SOURCE_CONTINUE keeps each source installed, so every later signal asks again.
  return G_SOURCE_CONTINUE;
}

}  // namespace

QuitSignalWatch watch_quit_signals(std::function<void(bool allow)> decide, std::function<void()> without_handler) {
  QuitSignalWatch watch;
  auto* state = new SignalState{std::move(decide), std::move(without_handler)};
  watch.state = state;
  const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
  // All three sources share one SignalState, so unwatch_quit_signals removes them before deleting
  // it.
  for (int i = 0; i < 3; ++i) watch.sources[i] = g_unix_signal_add(signals[i], on_quit_signal, state);
  return watch;
}

void unwatch_quit_signals(QuitSignalWatch& watch) {
  for (unsigned& source : watch.sources) {
    if (source != 0) g_source_remove(source);
    source = 0;
  }
  delete static_cast<SignalState*>(watch.state);
  watch.state = nullptr;
}
bool quit_pending() { return g_pending.has_value(); }

void reset_quit_delegate_for_tests() {
  g_callback = nullptr;
  g_pending.reset();
}

}  // namespace qv::app::daemon

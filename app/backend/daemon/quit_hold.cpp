/*
 * Holds the application's exit until stop_tunnel confirms it, by two paths. The quit question's
 * callback spawns answer_quit on the application's executor. exit_requested uses the atomic
 * exit_gate to start stop_then_exit once and lets a request through only after that stop
 * succeeded. g_quit_handle records the single AppHandle the question path needs.
 */
#include "app/backend/daemon/quit_hold.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/backend/daemon/quit_delegate.h"
#include "app/backend/daemon/tunnel_stop.h"
#include "app/backend/files/client_files.h"
#include "app/backend/tasks/app_loop.h"

namespace qv::app::daemon {

std::atomic<uint8_t> exit_gate{0};

namespace {

std::atomic<AppHandle*> g_quit_handle{nullptr};

// The held quit question: stop, then answer it.
boost::asio::awaitable<void> answer_quit(AppHandle& app) {
  auto stopped = co_await stop_tunnel();
  // On failure the window is shown and the question is answered false, so the process keeps
  // running.
  if (!stopped.ok()) report_exit_failure(app, stopped.message());
  reply_to_quit(stopped.ok());
}

// The first held exit request: stop, then exit (or open the gate again).
boost::asio::awaitable<void> stop_then_exit(AppHandle& app) {
  auto stopped = co_await stop_tunnel();
  if (stopped.ok()) {
    exit_gate.store(2);
    // The gate is set to 2 before the request is raised, so exit_requested lets this one through.
    app.request_exit(0);  // raises one more exit request, now let through
  } else {
    exit_gate.store(0);  // a later exit request tries again
    report_exit_failure(app, stopped.message());
  }
}

void quit_question_held() {
  AppHandle* handle = g_quit_handle.load();
  if (handle == nullptr) return;
  boost::asio::co_spawn(app_executor(), answer_quit(*handle), boost::asio::detached);
}

}  // namespace

quorvelin_core::Result<void> install_quit_handler(AppHandle& app) {
  using R = quorvelin_core::Result<void>;
  AppHandle* expected = nullptr;
  // The compare-exchange lets only the first call claim the handle; a later call fails and leaves
  // it unchanged.
  if (!g_quit_handle.compare_exchange_strong(expected, &app)) return R::failure("VPN exit handler was already installed");
  if (!install_quit_callback(quit_question_held)) return R::failure("Could not install the macOS VPN exit handler");
  return R::success();
}

bool exit_requested(AppHandle& app) {
  uint8_t held = 0;
  // Only the move from 0 to 1 spawns the stop. While the gate is 1, every request returns false;
  // at 2 the exchange fails with held == 2 and the request passes.
  if (exit_gate.compare_exchange_strong(held, 1)) {
    boost::asio::co_spawn(app_executor(), stop_then_exit(app), boost::asio::detached);
    return false;
  }
  return held == 2;
}

void report_exit_failure(AppHandle& app, const std::string& message) {
  append_client_log("app exit VPN cleanup unconfirmed: " + message);
  app.show_main_window();
}

void reset_quit_hold_for_tests() {
  g_quit_handle.store(nullptr);
  exit_gate.store(0);
}

}  // namespace qv::app::daemon

#include "app/backend/daemon/quit_hold.h"

#include <atomic>

#include "app/backend/daemon/quit_delegate.h"
#include "app/backend/files/client_files.h"

namespace qv::app::daemon {

namespace {

std::atomic<AppHandle*> g_quit_handle{nullptr};

class RoadTunnelStopper : public TunnelStopper {
 public:
  Result<void> stop_blocking() override {
    Answer answer = daemon::stop_blocking();
    if (!answer.ok()) return Result<void>::failure(answer.message());
    return Result<void>::success();
  }
};

}  // namespace

Result<void> install_quit_handler(AppHandle& app) {
  AppHandle* expected = nullptr;
  if (!g_quit_handle.compare_exchange_strong(expected, &app)) {
    return Result<void>::failure("VPN exit handler was already installed");
  }
  if (!qv_install_quit_handler(qv_daemon_quit_requested)) {
    return Result<void>::failure("Could not install the macOS VPN exit handler");
  }
  return Result<void>::success();
}

bool exit_requested(AppHandle& app) {
  uint8_t held = 0;
  if (exit_gate.compare_exchange_strong(held, 1)) {
    stop([&app](Answer answer) {
      if (answer.ok()) {
        exit_gate.store(2);
        app.request_exit(0);  // raises one more exit request, now let through
      } else {
        exit_gate.store(0);  // a later exit request tries again
        report_exit_failure(app, answer.message());
      }
    });
    return false;
  }
  return held == 2;
}

void report_exit_failure(AppHandle& app, const std::string& message) {
  append_client_log("app exit VPN cleanup unconfirmed: " + message);
  app.show_main_window();
}

Answer stop_blocking() {
  const uint64_t stop_intent = next_intent();
  Answer result = call({{"action", "stop"}, {"intent", stop_intent}}, Controller::kDaemon);
  if (result.ok()) result = reply_ok(result.value());
  if (Result<void> previous = stop_previous_vpn(); !previous.ok()) return Answer::failure(previous.message());
  return result;
}

std::shared_ptr<TunnelStopper> tunnel_stopper() { return std::make_shared<RoadTunnelStopper>(); }

void reset_quit_hold_for_tests() {
  g_quit_handle.store(nullptr);
  exit_gate.store(0);
}

}  // namespace qv::app::daemon

extern "C" void qv_daemon_quit_requested(void) {
  using namespace qv::app::daemon;
  qv::app::AppHandle* handle = g_quit_handle.load();
  if (handle == nullptr) return;
  stop([handle](Answer answer) {
    if (answer.ok()) {
      qv_reply_to_quit(true);
    } else {
      report_exit_failure(*handle, answer.message());
      qv_reply_to_quit(false);
    }
  });
}

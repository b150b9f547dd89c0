#include "app/backend/daemon/quit_hold.h"

#include <atomic>
#include <thread>

#include "app/backend/files/client_files.h"
#include "app/backend/daemon/quit_delegate.h"

namespace qv::app::daemon {

namespace {

std::atomic<AppHandle*> g_quit_handle{nullptr};

const nlohmann::json kStop = {{"action", "stop"}};

class ChannelTunnelStopper : public TunnelStopper {
 public:
  std::optional<std::string> stop_blocking() override {
    HelperOutcome outcome = daemon::stop_blocking();
    if (failed(outcome)) return failure_of(outcome);
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> install_quit_handler(AppHandle& app) {
  AppHandle* expected = nullptr;
  if (!g_quit_handle.compare_exchange_strong(expected, &app)) return "VPN exit handler was already installed";
  if (!qv_install_quit_handler(qv_helper_channel_quit_requested)) return "Could not install the macOS VPN exit handler";
  return std::nullopt;
}

bool exit_requested(AppHandle& app) {
  uint8_t held = 0;
  if (exit_gate.compare_exchange_strong(held, 1)) {
    std::thread([&app] {
      HelperOutcome outcome = request(kStop);
      if (!failed(outcome)) {
        exit_gate.store(2);
        app.request_exit(0);  // raises one more exit request, now let through
      } else {
        exit_gate.store(0);  // a later exit request tries again
        report_exit_failure(app, failure_of(outcome));
      }
    }).detach();
    return false;
  }
  return held == 2;
}

void report_exit_failure(AppHandle& app, const std::string& message) {
  append_client_log("app exit VPN cleanup unconfirmed: " + message);
  app.show_main_window();
}

HelperOutcome stop_blocking() {
  const uint64_t stop_intent = next_intent();
  HelperOutcome result = native_request_value({{"action", "stop"}, {"intent", stop_intent}}, false);
  if (!failed(result)) result = reply_ok(reply_of(result));
  if (auto failure = stop_previous_vpn()) return Failure{*failure};
  return result;
}

std::shared_ptr<TunnelStopper> tunnel_stopper() { return std::make_shared<ChannelTunnelStopper>(); }

void reset_quit_hold_for_tests() {
  g_quit_handle.store(nullptr);
  exit_gate.store(0);
}

}  // namespace qv::app::daemon

extern "C" void qv_helper_channel_quit_requested(void) {
  using namespace qv::app::daemon;
  qv::app::AppHandle* handle = g_quit_handle.load();
  if (handle == nullptr) return;
  std::thread([handle] {
    HelperOutcome outcome = request(kStop);
    if (!failed(outcome)) {
      qv_reply_to_quit(true);
    } else {
      report_exit_failure(*handle, failure_of(outcome));
      qv_reply_to_quit(false);
    }
  }).detach();
}

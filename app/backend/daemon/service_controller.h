#pragma once
// The application's controller of the helper daemon. It keeps the connection
// state the page sees while the daemon is being installed, or a connection is
// being prepared, started or stopped (the cached state), forwards requests to
// the daemon, checks with a ping before every start that the installed daemon
// speaks our protocol and build, and otherwise installs or upgrades it through
// pkexec first.
//
// One instance runs on its own event loop thread: every request, reply and
// installation result is handled there, so the state needs no lock. The
// cached state is a typed TunnelState; its phase changes in enter(), and a
// daemon's answer becomes the state in adopt(), nowhere else.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/backend/daemon/event_loop.h"
#include "app/backend/daemon/failure_alerts.h"
#include "app/backend/daemon/helper_installer.h"
#include "helper/client/helper_client.h"
#include "helper/protocol/tunnel_state.h"

namespace qv::app::daemon {

struct ServiceControllerOptions {
  helper::HelperClientOptions client;  // socket, 3 s / 90 s timers, daemon uid
  InstallerPaths installer;
  // The daemon counts as installed when this is a root-owned regular file.
  std::string installed_helper = "/usr/libexec/quorvelin/quorvelin-helper";
  uint32_t installed_owner = 0;
};

class ServiceController {
 public:
  using Reply = std::function<void(nlohmann::json)>;

  explicit ServiceController(ServiceControllerOptions options = {});
  ~ServiceController();
  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  // From any thread: queues the request; `reply` runs exactly once, on the
  // controller's thread.
  void request(nlohmann::json request, Reply reply);

  // Alerts go nowhere until the shell sets them (from any thread).
  void set_alerts(std::shared_ptr<FailureAlerts> alerts);

  // Shapes of the cached state.
  static nlohmann::json stopped_state();
  // Nothing answers on the daemon's socket (the daemon was killed or is gone).
  static nlohmann::json unavailable_state();

 private:
  void dispatch(const nlohmann::json& request, Reply reply);
  void send(const nlohmann::json& request, Reply reply);
  void start(const nlohmann::json& request, uint64_t epoch);
  void connect_step(const nlohmann::json& request, uint64_t epoch);
  // `daemon_not_running`: nobody answered the ping on the daemon's socket.
  void install_step(const nlohmann::json& request, uint64_t epoch, bool daemon_not_running);
  bool current(uint64_t epoch) const { return desired_ && generation_ == epoch; }
  bool installed() const;
  // A start is under way and will report its own outcome.
  bool starting() const;
  // The one place the controller moves its own phase.
  void enter(helper::TunnelPhase phase, const std::string& message);
  // A daemon's answer becomes the cached state.
  void adopt(const nlohmann::json& answer);
  nlohmann::json state() const { return helper::to_json(state_); }
  void fail(const std::string& text);
  void show_failure(const std::string& text);
  void dismiss_failure();

  ServiceControllerOptions options_;
  std::unique_ptr<helper::HelperClient> client_;
  helper::TunnelState state_;
  helper::TunnelState before_preparation_;
  uint64_t intent_ = 0;
  uint64_t generation_ = 0;
  bool desired_ = false;
  bool installing_ = false;
  bool preparing_ = false;
  bool stopping_ = false;
  std::mutex alerts_mutex_;
  std::shared_ptr<FailureAlerts> alerts_;
  // The one pkexec run at a time, owned and joined: it posts its outcome to
  // the loop, and the destructor cancels a run still waiting for the prompt.
  InstallerRun installer_run_;
  std::thread installer_;
  // Last member: its thread stops before the state above goes away.
  std::shared_ptr<EventLoop> loop_;
};

// The process's controller, created with the installed paths on first use.
std::shared_ptr<ServiceController> service_controller();
// Puts `controller` in place of the current one (start-up with other settings,
// and tests); null restores the default on next use.
void use_service_controller(std::shared_ptr<ServiceController> controller);

}  // namespace qv::app::daemon

#pragma once
// The application's controller of the helper daemon, and the one owner of the
// connection's state in the application. It keeps the state the page sees
// while the daemon is being installed, or a connection is being prepared,
// started or stopped (the cached state), sends the daemon the requests of the
// commands it takes, checks with a ping before every start that the installed
// daemon speaks our protocol and build, and otherwise installs or upgrades it
// through pkexec first.
//
// It takes a closed set of typed commands: each has its handler, so a command
// without one does not compile. Preparing and the failure of a preparation
// are the controller's own commands, never requests to the daemon.
//
// Everything runs on the application's loop (tasks/app_loop.h): commands,
// replies and installation results are handled there, so the state needs no
// lock; the views below are copies for other threads. Every command answers
// exactly once; one that stays unanswered for `answer_limit` answers "VPN 操作
// 尚未确认，请检查系统连接状态" and its late answer is dropped unseen.
//
// Three readings of "connected" are kept, each by its own rule: the cached
// state (what status answers), connected() (the last "connected" any answer
// reported, the newest command's answer winning however the answers arrive)
// and polled() (what the last status command answered).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/backend/daemon/answer.h"
#include "app/backend/daemon/daemon_link.h"
#include "app/backend/daemon/failure_alerts.h"
#include "app/backend/daemon/helper_installer.h"
#include "helper/protocol/configuration.h"
#include "helper/protocol/request.h"
#include "helper/protocol/route_mode.h"
#include "helper/protocol/tunnel_state.h"

namespace qv::app::daemon {

namespace command {
struct Status {};
// A connection is being prepared: the controller shows its preparing phase.
struct BeginPreparation {};
// The preparation failed with `error`; a connection that was up stays up.
struct PreparationFailed {
  std::string error;
};
struct Start {
  helper::Configuration configuration;
};
struct UpdateConnection {
  helper::Configuration configuration;
};
struct Configure {
  helper::Configuration configuration;
};
struct SetRouteMode {
  helper::RouteMode mode = helper::RouteMode::Rule;
};
struct Stop {};
}  // namespace command

using Command = std::variant<command::Status, command::BeginPreparation, command::PreparationFailed, command::Start,
                             command::UpdateConnection, command::Configure, command::SetRouteMode, command::Stop>;

// The name a command goes by in the client log ("Mac VPN action=<name>").
std::string_view log_name(const Command& command);

struct ServiceControllerOptions {
  helper::HelperClientOptions client;  // socket, 3 s / 90 s timers, daemon uid
  InstallerPaths installer;
  // The daemon counts as installed when this is a regular file of this owner.
  std::string installed_helper = "/usr/libexec/quorvelin/quorvelin-helper";
  uint32_t installed_owner = 0;
  // The backstop of every command; the client's own timers answer first.
  std::chrono::milliseconds answer_limit{95000};
};

// Status as the last status command answered it.
struct PolledState {
  bool connected = false;
  bool connecting = false;  // starting, or already connected
};

class ServiceController : public std::enable_shared_from_this<ServiceController> {
 public:
  explicit ServiceController(ServiceControllerOptions options = {});
  ~ServiceController();
  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;

  // From any thread. `intent` orders the command among the user's connection
  // changes (none for status); an older intent than one already taken is
  // refused "连接操作已取消". `done` runs once, on the application's loop.
  void submit(Command command, std::optional<helper::Intent> intent, std::function<void(Answer)> done);
  // The previous generation's stop, answered, logged and ordered like a command.
  void stop_previous(std::function<void(Answer)> done);

  // Alerts go nowhere until the shell sets them (from any thread).
  void set_alerts(std::shared_ptr<FailureAlerts> alerts);

  // Views for any thread.
  bool connected() const;
  PolledState polled() const;

  // Shapes of the cached state.
  static helper::TunnelState stopped_state();
  // Nothing answers on the daemon's socket (the daemon was killed or is gone).
  static helper::TunnelState unavailable_state();

 private:
  struct Pending {
    std::string_view name;  // for the log; empty: not logged
    bool previous = false;
    std::function<void(Answer)> done;
    std::unique_ptr<boost::asio::steady_timer> backstop;
  };
  using Id = std::uint64_t;

  Id begin(std::string_view name, bool previous, std::function<void(Answer)> done);
  void finish(Id id, Answer answer);
  void handle(Id id, Command command, std::optional<helper::Intent> intent);

  void on(Id id, command::Status, const std::optional<helper::Intent>&);
  void on(Id id, command::BeginPreparation, const std::optional<helper::Intent>&);
  void on(Id id, command::PreparationFailed failed, const std::optional<helper::Intent>&);
  void on(Id id, command::Start start, const std::optional<helper::Intent>& intent);
  void on(Id id, command::UpdateConnection update, const std::optional<helper::Intent>& intent);
  void on(Id id, command::Configure configure, const std::optional<helper::Intent>& intent);
  void on(Id id, command::SetRouteMode set, const std::optional<helper::Intent>& intent);
  void on(Id id, command::Stop, const std::optional<helper::Intent>& intent);

  // A request whose answer becomes the cached state while the attempt is current.
  void change(Id id, helper::Request request);
  // The daemon's answer, on the loop, unless this controller is gone.
  void send(const helper::Request& request, std::function<void(ServiceController&, Answer)> then);
  void start(helper::Request start, uint64_t epoch);
  void connect_step(helper::Request start, uint64_t epoch);
  // `daemon_not_running`: nobody answered the ping on the daemon's socket.
  void install_step(helper::Request start, uint64_t epoch, bool daemon_not_running);
  bool current(uint64_t epoch) const { return desired_ && generation_ == epoch; }
  bool installed() const;
  // A start is under way and will report its own outcome.
  bool starting() const;
  // The one place the controller moves its own phase.
  void enter(helper::TunnelPhase phase, const std::string& message);
  // A daemon's answer becomes the cached state.
  void adopt(helper::TunnelState state) { state_ = std::move(state); }
  helper::DaemonReply cached() const { return helper::reply_of(state_); }
  void fail(const std::string& text);
  void show_failure(const std::string& text);
  void dismiss_failure();

  ServiceControllerOptions options_;
  std::unique_ptr<DaemonLink> link_;
  helper::TunnelState state_;
  helper::TunnelState before_preparation_;
  uint64_t intent_ = 0;
  uint64_t generation_ = 0;
  bool desired_ = false;
  bool installing_ = false;
  bool preparing_ = false;
  bool stopping_ = false;
  Id next_id_ = 1;
  std::map<Id, Pending> pending_;
  Id connected_from_ = 0;  // the command whose answer last set the connected view

  mutable std::mutex views_mutex_;
  bool connected_ = false;  // guarded by views_mutex_
  PolledState polled_;      // guarded by views_mutex_

  std::mutex alerts_mutex_;
  std::shared_ptr<FailureAlerts> alerts_;
  // The one pkexec run at a time, owned and joined: it posts its outcome to
  // the loop, and the destructor cancels a run still waiting for the prompt.
  InstallerRun installer_run_;
  std::thread installer_;
};

// The process's controller, created with the installed paths on first use.
std::shared_ptr<ServiceController> service_controller();
// Puts `controller` in place of the current one (start-up with other settings,
// and tests); null restores the default on next use.
void use_service_controller(std::shared_ptr<ServiceController> controller);

// On the application's loop: the process's controller's answer to a command,
// and to the previous generation's stop.
boost::asio::awaitable<Answer> ask(Command command, std::optional<helper::Intent> intent = std::nullopt);
boost::asio::awaitable<Answer> ask_previous_stop();

}  // namespace qv::app::daemon

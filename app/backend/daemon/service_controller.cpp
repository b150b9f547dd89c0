/*
 * Serialises every command on the application's loop. begin records a Pending entry with a
 * backstop timer, the on() handlers change the cached state_ and may send requests through
 * DaemonLink, and finish delivers exactly one Answer per id, from the daemon or the backstop.
 * generation_ marks each preparation, start and stop, so replies from an older round are ignored
 * or refused. Starting pings the daemon, runs the installer on its own thread when the helper is
 * missing or of another build, then connects. connected_ and polled_ are read off-loop under
 * views_mutex_.
 */
#include "app/backend/daemon/service_controller.h"

#include <sys/stat.h>

#include "app/backend/daemon/action_log.h"
#include "app/backend/daemon/previous_controller.h"
#include "app/backend/tasks/app_loop.h"
#include "app/backend/tasks/awaiting.h"
#include "app/native/texts/failure_alert_text.h"
#include "app/native/texts/native_texts.h"
#include "helper/protocol/constants.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/overloaded.h"

namespace qv::app::daemon {

using native::authorization_language;
using native::failure_alert_body;
using native::local_text;
namespace texts = native::texts;

namespace {

constexpr const char* kEngine = "quorcore";
constexpr const char* kServiceStopped = "VPN 服务已停止";
// Nobody answered on the daemon's socket and the installer that would start
// it again did not run through: say so, and what the user can do.
constexpr const char* kServiceNotRunning = "VPN 服务未运行，请重启电脑或重新安装 Quorvelin 后重试";
constexpr const char* kNotConfirmed = "VPN 操作尚未确认，请检查系统连接状态";
constexpr const char* kCancelled = "连接操作已取消";
constexpr const char* kUnsupported = "不支持的 VPN 操作";

using helper::Overloaded;

// A refusal answers without a daemon round trip; handlers use it for commands that clash with an
// operation under way.
Failure refused(std::string text) { return {Failure::Kind::Refused, std::move(text)}; }

// A state of the controller's own making. Stopped is clean; failed and
// unavailable carry their text as the error; every phase in between is
// `connecting` while a connection is wanted and shows its progress message.
helper::TunnelState own_state(helper::TunnelPhase phase, const std::string& message, bool connecting) {
  using helper::TunnelPhase;
  helper::TunnelState state;
  state.phase = phase;
  state.engine = kEngine;
  state.connected = false;
  state.details = {{"ok", true}};
  // For example, Connecting with desired_ true gives connecting true, no error, networkClean false
  // and the progress text as egressMessage.
  switch (phase) {
    case TunnelPhase::Stopped:
      state.connecting = false;
      state.error = "";
      state.details["networkClean"] = true;
      break;
    case TunnelPhase::Failed:
    case TunnelPhase::Unavailable:
      state.connecting = false;
      state.error = message;
      state.details["networkClean"] = false;
      state.details["egressMessage"] = message;
      break;
    // Every other phase lands here; connecting follows the caller's flag rather than the phase.
    default:
      state.connecting = connecting;
      state.error = "";
      state.details["networkClean"] = false;
      state.details["egressMessage"] = message;
      break;
  }
  return state;
}

// What an answer makes of the cached state where any answer becomes it: the
// reply, or the failure as the error reply it stands for.
helper::TunnelState state_of(const Answer& answer) {
  // A failure becomes its error reply, read back through the same parser as a daemon reply, so the
  // cache holds one shape either way.
  if (const auto* reply = std::get_if<helper::DaemonReply>(&answer)) return reply->state;
  return helper::parse_tunnel_state(helper::error_reply(std::get<Failure>(answer).text));
}

const helper::DaemonReply* accepted(const Answer& answer) {
  const auto* reply = std::get_if<helper::DaemonReply>(&answer);
  // A reply counts only when its envelope says accepted; a failure or a refused reply gives null.
  return reply && reply->envelope.accepted() ? reply : nullptr;
}

}  // namespace

std::string_view log_name(const Command& command) {
  // Status has no daemon action name of its own; submit never logs it, because it passes an empty
  // name.
  return std::visit(Overloaded{
                        [](const command::Status&) { return std::string_view("status"); },
                        [](const command::BeginPreparation&) { return std::string_view("prepare"); },
                        [](const command::PreparationFailed&) { return std::string_view("preparation_failed"); },
                        [](const command::Start&) { return helper::action::kStart; },
                        [](const command::UpdateConnection&) { return helper::action::kUpdateConnection; },
                        [](const command::Configure&) { return helper::action::kConfigure; },
                        [](const command::SetRouteMode&) { return helper::action::kSetRouteMode; },
                        [](const command::Stop&) { return helper::action::kStop; },
                    },
                    command);
}

ServiceController::ServiceController(ServiceControllerOptions options)
    : options_(std::move(options)),
      link_(std::make_unique<DaemonLink>(options_.client)),
      state_(own_state(helper::TunnelPhase::Stopped, "", false)) {}

ServiceController::~ServiceController() {
  // Cancel first, so a pkexec prompt still open is terminated and the join below does not wait on
  // the administrator.
  installer_run_.cancel();
  if (installer_.joinable()) installer_.join();  // its outcome finds no controller and vanishes
  link_.reset();  // its late answers find no controller and vanish
}

helper::TunnelState ServiceController::stopped_state() { return own_state(helper::TunnelPhase::Stopped, "", false); }

helper::TunnelState ServiceController::unavailable_state() {
  return own_state(helper::TunnelPhase::Unavailable, kServiceStopped, false);
}

bool ServiceController::connected() const {
  // views_mutex_ guards only connected_ and polled_, which are read off the loop thread;
  // everything else is touched only on the loop.
  std::lock_guard lock(views_mutex_);
  return connected_;
}

PolledState ServiceController::polled() const {
  std::lock_guard lock(views_mutex_);
  return polled_;
}

bool ServiceController::starting() const {
  // This reads state_ without a lock, so it is meant for the loop thread.
  return desired_ && (state_.phase == helper::TunnelPhase::Authorizing || state_.phase == helper::TunnelPhase::Connecting);
}

void ServiceController::set_alerts(std::shared_ptr<FailureAlerts> alerts) {
  std::lock_guard lock(alerts_mutex_);
  alerts_ = std::move(alerts);
}

bool ServiceController::installed() const {
  struct stat info {};
  // lstat does not follow links, so a symlink at the path does not count; only a regular file
  // owned by installed_owner does.
  if (::lstat(options_.installed_helper.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == options_.installed_owner;
}

// ---- commands in, answers out ----------------------------------------------------

void ServiceController::submit(Command command, std::optional<helper::Intent> intent, std::function<void(Answer)> done) {
  // The weak pointer lets a controller that was replaced or destroyed before the post runs drop
  // the command.
  app_loop().post([weak = weak_from_this(), command = std::move(command), intent, done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // Status polls get an empty name, so finish does not log them.
    const std::string_view name = std::holds_alternative<command::Status>(command) ? "" : log_name(command);
    const Id id = self->begin(name, false, std::move(done));
    self->handle(id, std::move(command), intent);
  });
}

void ServiceController::stop_previous(std::function<void(Answer)> done) {
  app_loop().post([weak = weak_from_this(), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const Id id = self->begin(helper::action::kStop, true, std::move(done));
    // The previous controller may reply on any thread, so the reply is posted back to the loop
    // before finish touches pending_.
    stop_previous_generation([weak, id](nlohmann::json reply) {
      app_loop().post([weak, id, reply = std::move(reply)]() mutable {
        if (auto self = weak.lock()) self->finish(id, helper::read_daemon_reply(std::move(reply)));
      });
    });
  });
}

ServiceController::Id ServiceController::begin(std::string_view name, bool previous, std::function<void(Answer)> done) {
  // Ids rise by one per command, and connected_from_ compares against them.
  const Id id = next_id_++;
  // Each command gets its own timer for answer_limit, and finish cancels it.
  auto backstop = std::make_unique<boost::asio::steady_timer>(app_executor(), options_.answer_limit);
  backstop->async_wait([weak = weak_from_this(), id](boost::system::error_code error) {
    // A cancelled wait ends with operation_aborted and does nothing.
    if (error) return;
    auto self = weak.lock();
    if (!self) return;
    auto it = self->pending_.find(id);
    if (it == self->pending_.end()) return;
    // Nobody answered: the answer still to come is dropped whole, unseen by
    // the connected view and the log.
    auto left = std::move(it->second.done);
    self->pending_.erase(it);
    left(Failure{Failure::Kind::NotConfirmed, kNotConfirmed});
  });
  // Pending owns the timer, so erasing the entry in finish or in the backstop destroys it.
  pending_.emplace(id, Pending{name, previous, std::move(done), std::move(backstop)});
  return id;
}

void ServiceController::finish(Id id, Answer answer) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // answered already by the backstop
  Pending pending = std::move(it->second);
  pending_.erase(it);
  pending.backstop->cancel();
  // Only replies that carry connected move the view, and only in id order. If id 7 set it, a later
  // reply for id 5 leaves it unchanged but is still delivered.
  if (const auto* reply = std::get_if<helper::DaemonReply>(&answer); reply && reply->connected && id >= connected_from_) {
    connected_from_ = id;
    std::lock_guard lock(views_mutex_);
    connected_ = *reply->connected;
  }
  // Commands begun with an empty name are not logged.
  if (!pending.name.empty()) log_action(pending.name, pending.previous, answer);
  pending.done(std::move(answer));
}

void ServiceController::handle(Id id, Command command, std::optional<helper::Intent> intent) {
  // Intent 0 is none: it is never compared.
  if (intent && intent->value == 0) intent.reset();
  // With intent_ at 9, an intent of 8 is refused as cancelled, while 9 or 10 is taken and raises
  // intent_ to that value.
  if (intent) {
    if (intent->value < intent_) return finish(id, refused(kCancelled));
    intent_ = intent->value;
  }
  // The variant picks the on() overload for its alternative; the intent goes along so requests can
  // carry it to the daemon.
  std::visit([this, id, &intent](auto& c) { on(id, std::move(c), intent); }, command);
}

void ServiceController::send(const helper::Request& request, std::function<void(ServiceController&, Answer)> then) {
  // The link may answer after the controller is gone; the weak pointer makes such late answers
  // vanish.
  link_->send(request, [weak = weak_from_this(), then = std::move(then)](Answer answer) {
    if (auto self = weak.lock()) then(*self, std::move(answer));
  });
}

// ---- one handler per command -----------------------------------------------------

void ServiceController::on(Id id, command::Status, const std::optional<helper::Intent>&) {
  // Records what the poll saw before finishing; a connected tunnel also counts as connecting.
  auto answer_state = [](ServiceController& self, Id id, helper::DaemonReply reply) {
    {
      std::lock_guard lock(self.views_mutex_);
      self.polled_.connected = reply.state.connected;
      self.polled_.connecting = reply.state.connected || reply.state.connecting;
    }
    self.finish(id, std::move(reply));
  };
  // While installing, preparing, without an installed helper or after a failure, the poll answers
  // from the cache without asking the daemon.
  if (installing_ || preparing_ || !installed() || state_.phase == helper::TunnelPhase::Failed) {
    return answer_state(*this, id, cached());
  }
  const uint64_t epoch = generation_;
  send({helper::request::Status{}, std::nullopt}, [id, epoch, answer_state](ServiceController& self, Answer answer) {
    // A failure marked while the status was on its way stays until the next
    // preparation, start or stop, like any other failure.
    if (self.generation_ == epoch && self.state_.phase != helper::TunnelPhase::Failed) {
      if (const auto* reply = accepted(answer)) {
        self.adopt(reply->state);
        return answer_state(self, id, std::move(std::get<helper::DaemonReply>(answer)));
      }
      const auto* failure = std::get_if<Failure>(&answer);
      if (failure && failure->kind == Failure::Kind::Unavailable && !self.starting()) {
        // Nobody answers on the daemon's socket: whatever the last reply
        // said, no tunnel is known to protect anything now. The polls go on,
        // and the next one that reaches the socket starts the daemon again,
        // which puts the network back.
        self.enter(helper::TunnelPhase::Unavailable, kServiceStopped);
      }
    }
    // Any other case, including a reply from an older generation, answers with the cached state
    // rather than the reply.
    answer_state(self, id, self.cached());
  });
}

void ServiceController::on(Id id, command::BeginPreparation, const std::optional<helper::Intent>&) {
  if (stopping_) return finish(id, refused("VPN 正在断开，请稍后重试"));
  if (installing_) return finish(id, refused("请先完成或取消当前系统授权"));
  // A new attempt closes the alert from the last failure.
  dismiss_failure();
  ++generation_;
  desired_ = true;
  preparing_ = true;
  // Saved so that PreparationFailed can restore a connection that was already up.
  before_preparation_ = state_;
  enter(helper::TunnelPhase::Preparing, "正在准备连接");
  finish(id, cached());
}

void ServiceController::on(Id id, command::PreparationFailed failed, const std::optional<helper::Intent>&) {
  // Without preparing_ the report is stale and only the cached state is returned.
  if (preparing_ && before_preparation_.connected) {
    // A connection was up before: it stays, only the error is reported.
    state_ = before_preparation_;
    state_.error = failed.error;
    preparing_ = false;
  } else if (preparing_) {
    fail(failed.error);
    show_failure(failed.error);
  }
  finish(id, cached());
}

void ServiceController::on(Id id, command::Start start, const std::optional<helper::Intent>& intent) {
  if (stopping_ || installing_) return finish(id, refused("请等待当前 VPN 操作完成"));
  // A Start after BeginPreparation keeps the generation the preparation drew, while a bare Start
  // draws a new one; either way, replies from the earlier round stop being current.
  if (!preparing_) ++generation_;
  preparing_ = false;
  desired_ = true;
  const uint64_t epoch = generation_;
  enter(helper::TunnelPhase::Authorizing, "正在准备 VPN");
  // The command is answered with Authorizing at once; progress shows only in later status polls.
  finish(id, cached());
  // this-> is needed because the parameter named start hides the member function.
  this->start({helper::request::Start{std::move(start.configuration)}, intent}, epoch);
}

void ServiceController::on(Id id, command::UpdateConnection update, const std::optional<helper::Intent>& intent) {
  if (!installed()) return finish(id, refused(kUnsupported));
  const uint64_t epoch = generation_;
  send({helper::request::UpdateConnection{std::move(update.configuration)}, intent},
       [id, epoch](ServiceController& self, Answer answer) {
         if (!self.current(epoch)) return self.finish(id, refused(kCancelled));
         // Only an update the daemon reports as applied changes the cache; the updateConnection
         // detail is removed so it does not stay in the cached state.
         if (const auto* reply = std::get_if<helper::DaemonReply>(&answer); reply && reply->update && reply->update->applied) {
           helper::TunnelState state = reply->state;
           state.details.erase("updateConnection");
           self.adopt(std::move(state));
         }
         self.finish(id, std::move(answer));
       });
}

void ServiceController::on(Id id, command::Configure configure, const std::optional<helper::Intent>& intent) {
  change(id, {helper::request::Configure{std::move(configure.configuration)}, intent});
}

void ServiceController::on(Id id, command::SetRouteMode set, const std::optional<helper::Intent>& intent) {
  change(id, {helper::request::SetRouteMode{set.mode}, intent});
}

void ServiceController::change(Id id, helper::Request request) {
  if (!installed()) return finish(id, refused(kUnsupported));
  // Unlike Start or Stop, a change draws no new generation, so it is refused only if one of those
  // ran meanwhile.
  preparing_ = false;
  const uint64_t epoch = generation_;
  send(request, [id, epoch](ServiceController& self, Answer answer) {
    if (!self.current(epoch)) return self.finish(id, refused(kCancelled));
    // state_of caches even a failure, as an error state.
    self.adopt(state_of(answer));  // whatever it says
    self.finish(id, std::move(answer));
  });
}

void ServiceController::on(Id id, command::Stop, const std::optional<helper::Intent>& intent) {
  dismiss_failure();
  // The new generation makes every start or status reply still in flight stale.
  ++generation_;
  desired_ = false;
  preparing_ = false;
  // With no helper installed there is nothing to stop, so the answer comes at once.
  if (!installed()) {
    enter(helper::TunnelPhase::Stopped, "");
    return finish(id, cached());
  }
  // stopping_ refuses BeginPreparation and Start until this generation's stop reply arrives.
  stopping_ = true;
  const uint64_t epoch = generation_;
  enter(helper::TunnelPhase::Disconnecting, "正在断开连接");
  send({helper::request::Stop{}, intent}, [id, epoch](ServiceController& self, Answer answer) {
    // If a newer command drew another generation, it owns stopping_, and this old reply leaves the
    // flag alone.
    if (self.generation_ == epoch) {
      self.stopping_ = false;
      if (const auto* reply = accepted(answer)) self.adopt(reply->state);
    }
    // The answer is delivered even when its generation is stale.
    self.finish(id, std::move(answer));
  });
}

// ---- starting ---------------------------------------------------------------------

void ServiceController::start(helper::Request start, uint64_t epoch) {
  // A missing helper goes straight to the installer; daemon_not_running is false because no socket
  // was tried.
  if (!installed()) return install_step(std::move(start), epoch, false);
  send({helper::request::Ping{}, std::nullopt}, [start = std::move(start), epoch](ServiceController& self,
                                                                                 Answer answer) mutable {
    if (!self.current(epoch)) return;
    const auto* reply = accepted(answer);
    // Both the protocol and the build must equal this client's constants; a daemon of another
    // build that does answer is still upgraded.
    if (reply && reply->envelope.helper_protocol == helper::kHelperProtocol &&
        reply->envelope.helper_build == helper::kHelperBuild) {
      return self.connect_step(std::move(start), epoch);
    }
    // Missing, refusing, silent or another build: upgrade. The installer
    // also starts the daemon's socket again when nobody listens on it.
    const auto* failure = std::get_if<Failure>(&answer);
    self.install_step(std::move(start), epoch, failure && failure->kind == Failure::Kind::Unavailable);
  });
}

void ServiceController::connect_step(helper::Request start, uint64_t epoch) {
  if (!current(epoch)) return;
  enter(helper::TunnelPhase::Connecting, "正在建立安全连接");
  send(start, [epoch](ServiceController& self, Answer answer) {
    if (!self.current(epoch)) return;
    if (const auto* reply = accepted(answer)) return self.adopt(reply->state);
    const std::string text = failure_text(answer, "连接未完成，请重试");
    // After a failed start the tunnel may be partly up, so a Stop is sent and its answer is
    // ignored.
    self.send({helper::request::Stop{}, std::nullopt}, [](ServiceController&, Answer) {});
    self.fail(text);
    self.show_failure(text);
  });
}

void ServiceController::install_step(helper::Request start, uint64_t epoch, bool daemon_not_running) {
  // installing_ refuses Start and BeginPreparation and keeps polls on the cache until the outcome
  // is posted back.
  installing_ = true;
  enter(helper::TunnelPhase::Authorizing, std::string(local_text(texts::kAuthorizationNotice)));
  // pkexec waits for the administrator; the loop keeps serving meanwhile. A
  // new run starts only after the last one posted its outcome (installing_).
  if (installer_.joinable()) installer_.join();
  // The thread uses this only for installer_run_, which the destructor cancels and joins before
  // any member is destroyed.
  installer_ = std::thread([this, weak = weak_from_this(), start = std::move(start), epoch, daemon_not_running,
                            paths = options_.installer]() mutable {
    // This blocks the thread for as long as the pkexec prompt stays open.
    const InstallOutcome outcome = installer_run_.run(paths);
    app_loop().post([weak, start = std::move(start), epoch, daemon_not_running, outcome]() mutable {
      auto self = weak.lock();
      if (!self) return;
      // Cleared even for a stale generation, so a later Start is not refused indefinitely.
      self->installing_ = false;
      if (!self->current(epoch)) return;
      if (outcome.succeeded()) {
        // The installer may have started the daemon's socket again, so the link reconnects before
        // the connect step.
        self->link_->reconnect();
        self->connect_step(std::move(start), epoch);
        return;
      }
      // A dismissed prompt marks the failure but shows no alert.
      if (outcome.cancelled()) {
        self->fail(std::string(local_text(texts::kAuthorizationCancelled)));
        return;
      }
      // When the ping found nobody on the socket, the text names the stopped service instead of
      // the status pair.
      const std::string text = daemon_not_running ? std::string(kServiceNotRunning) : install_failure_text(outcome);
      self->fail(text);
      self->show_failure(text);
    });
  });
}

// ---- state and alerts -------------------------------------------------------------

void ServiceController::enter(helper::TunnelPhase phase, const std::string& message) {
  // connecting follows desired_, so the same phase reads as connecting during a start and not
  // during a stop.
  state_ = own_state(phase, message, desired_);
}

void ServiceController::fail(const std::string& text) {
  desired_ = false;
  preparing_ = false;
  enter(helper::TunnelPhase::Failed, text);
}

void ServiceController::show_failure(const std::string& text) {
  dismiss_failure();
  std::shared_ptr<FailureAlerts> alerts;
  {
    std::lock_guard lock(alerts_mutex_);
    // The pointer is copied out so show runs without alerts_mutex_ held.
    alerts = alerts_;
  }
  if (!alerts) return;
  alerts->show(std::string(local_text(texts::kAlertTitle)), failure_alert_body(text, authorization_language()),
               std::string(local_text(texts::kAlertButton)));
}

void ServiceController::dismiss_failure() {
  std::shared_ptr<FailureAlerts> alerts;
  {
    std::lock_guard lock(alerts_mutex_);
    alerts = alerts_;
  }
  if (alerts) alerts->dismiss();
}

// ---- the process's controller -----------------------------------------------------

namespace {

struct Current {
  std::mutex mutex;
  std::shared_ptr<ServiceController> controller;
};

Current& current_controller() {
  // The loop first: made before this holder, it is destroyed after it, so no
  // controller's timer outlives the loop's context at exit.
  (void)app_executor();
  static Current holder;
  return holder;
}

}  // namespace

std::shared_ptr<ServiceController> service_controller() {
  Current& current = current_controller();
  std::lock_guard lock(current.mutex);
  // Made lazily on first use; use_service_controller can put another in its place.
  if (!current.controller) current.controller = std::make_shared<ServiceController>();
  return current.controller;
}

void use_service_controller(std::shared_ptr<ServiceController> controller) {
  Current& current = current_controller();
  std::shared_ptr<ServiceController> old;
  {
    std::lock_guard lock(current.mutex);
    // The old controller is released after the lock is dropped, since its destructor may join the
    // installer thread.
    old = std::move(current.controller);
    current.controller = std::move(controller);
  }
  // `old` goes here, outside the lock.
}

// Plain functions: the capturing lambdas they build stay out of any co_await
// (tasks/awaiting.h).
boost::asio::awaitable<Answer> ask(Command command, std::optional<helper::Intent> intent) {
  // The controller is looked up when the command is sent and not held while
  // the answer is awaited.
  auto shared = std::make_shared<Command>(std::move(command));
  // until_done finishes the awaitable once done is called with the Answer.
  return until_done<Answer>([shared, intent](std::function<void(Answer)> done) {
    service_controller()->submit(std::move(*shared), intent, std::move(done));
  });
}

boost::asio::awaitable<Answer> ask_previous_stop() {
  // The previous-generation stop goes through the same controller, so it gets the same backstop
  // and logging as a command.
  return until_done<Answer>([](std::function<void(Answer)> done) { service_controller()->stop_previous(std::move(done)); });
}

}  // namespace qv::app::daemon

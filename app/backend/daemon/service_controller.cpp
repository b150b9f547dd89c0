#include "app/backend/daemon/service_controller.h"

#include <sys/stat.h>

#include "app/native/texts/failure_alert_text.h"
#include "app/native/texts/native_texts.h"
#include "helper/protocol/constants.h"
#include "helper/protocol/messages.h"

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

nlohmann::json error_reply(const std::string& text) { return {{"ok", false}, {"error", text}}; }

std::string text_or(const nlohmann::json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool is_true(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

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
    default:
      state.connecting = connecting;
      state.error = "";
      state.details["networkClean"] = false;
      state.details["egressMessage"] = message;
      break;
  }
  return state;
}

// "intent" as an unsigned 64-bit number; anything else counts as none (0).
uint64_t intent_of(const nlohmann::json& request) {
  auto it = request.find("intent");
  if (it == request.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t value = it->get<int64_t>();
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

}  // namespace

ServiceController::ServiceController(ServiceControllerOptions options)
    : options_(std::move(options)),
      client_(std::make_unique<helper::HelperClient>(options_.client)),
      state_(own_state(helper::TunnelPhase::Stopped, "", false)),
      loop_(std::make_shared<EventLoop>()) {}

ServiceController::~ServiceController() {
  loop_->stop();   // nothing of ours runs any more
  installer_run_.cancel();
  if (installer_.joinable()) installer_.join();  // its outcome posts into the stopped loop and vanishes
  client_.reset();  // its late answers post into the stopped loop and vanish
}

nlohmann::json ServiceController::stopped_state() {
  return helper::to_json(own_state(helper::TunnelPhase::Stopped, "", false));
}

nlohmann::json ServiceController::unavailable_state() {
  return helper::to_json(own_state(helper::TunnelPhase::Unavailable, kServiceStopped, false));
}

bool ServiceController::starting() const {
  return desired_ && (state_.phase == helper::TunnelPhase::Authorizing || state_.phase == helper::TunnelPhase::Connecting);
}

void ServiceController::set_alerts(std::shared_ptr<FailureAlerts> alerts) {
  std::lock_guard lock(alerts_mutex_);
  alerts_ = std::move(alerts);
}

void ServiceController::request(nlohmann::json request, Reply reply) {
  loop_->post([this, request = std::move(request), reply = std::move(reply)]() mutable {
    dispatch(request, std::move(reply));
  });
}

bool ServiceController::installed() const {
  struct stat info {};
  if (::lstat(options_.installed_helper.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == options_.installed_owner;
}

void ServiceController::enter(helper::TunnelPhase phase, const std::string& message) {
  state_ = own_state(phase, message, desired_);
}

void ServiceController::adopt(const nlohmann::json& answer) { state_ = helper::parse_tunnel_state(answer); }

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

void ServiceController::send(const nlohmann::json& request, Reply reply) {
  // The client answers on its reader thread (or right here for refusals it
  // decides itself); either way the answer is handled on our loop.
  client_->send(request, [loop = loop_, reply = std::move(reply)](nlohmann::json answer) mutable {
    loop->post([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
  });
}

void ServiceController::dispatch(const nlohmann::json& request, Reply reply) {
  const uint64_t intent = intent_of(request);
  if (intent != 0) {
    if (intent < intent_) {
      reply(error_reply("连接操作已取消"));
      return;
    }
    intent_ = intent;
  }
  const std::string action = helper::action_of(request);

  if (action == "status") {
    if (!installing_ && !preparing_ && installed() && state_.phase != helper::TunnelPhase::Failed) {
      const uint64_t epoch = generation_;
      send(request, [this, epoch, reply = std::move(reply)](nlohmann::json answer) {
        // A failure marked while the status was on its way stays until the
        // next prepare, start or stop, like any other failure.
        if (generation_ == epoch && state_.phase != helper::TunnelPhase::Failed) {
          if (is_true(answer, "ok")) {
            adopt(answer);
            return reply(std::move(answer));
          }
          if (text_or(answer, "error", "") == helper::client_text::kUnavailable && !starting()) {
            // Nobody answers on the daemon's socket: whatever the last reply
            // said, no tunnel is known to protect anything now. The polls go
            // on, and the next one that reaches the socket starts the daemon
            // again, which puts the network back.
            enter(helper::TunnelPhase::Unavailable, kServiceStopped);
          }
        }
        reply(state());
      });
      return;
    }
    reply(state());
    return;
  }

  if (action == "prepare") {
    if (stopping_) return reply(error_reply("VPN 正在断开，请稍后重试"));
    if (installing_) return reply(error_reply("请先完成或取消当前系统授权"));
    dismiss_failure();
    ++generation_;
    desired_ = true;
    preparing_ = true;
    before_preparation_ = state_;
    enter(helper::TunnelPhase::Preparing, "正在准备连接");
    return reply(state());
  }

  if (action == "preparation_failed") {
    const std::string text = text_or(request, "error", "连接准备未完成");
    if (preparing_ && before_preparation_.connected) {
      // A connection was up before: it stays, only the error is reported.
      state_ = before_preparation_;
      state_.error = text;
      preparing_ = false;
    } else if (preparing_) {
      fail(text);
      show_failure(text);
    }
    return reply(state());
  }

  if (action == "start" && request.contains("configuration") && request["configuration"].is_object()) {
    if (stopping_ || installing_) return reply(error_reply("请等待当前 VPN 操作完成"));
    if (!preparing_) ++generation_;
    preparing_ = false;
    desired_ = true;
    const uint64_t epoch = generation_;
    enter(helper::TunnelPhase::Authorizing, "正在准备 VPN");
    reply(state());
    start(request, epoch);
    return;
  }

  if (action == "update_connection" && installed()) {
    const uint64_t epoch = generation_;
    send(request, [this, epoch, reply = std::move(reply)](nlohmann::json answer) {
      if (!current(epoch)) return reply(error_reply("连接操作已取消"));
      auto update = answer.find("updateConnection");
      if (update != answer.end() && update->is_object() && is_true(*update, "ok")) {
        adopt(answer);
        state_.details.erase("updateConnection");
      }
      reply(std::move(answer));
    });
    return;
  }

  if ((action == "configure" || action == "set_route_mode") && installed()) {
    preparing_ = false;
    const uint64_t epoch = generation_;
    send(request, [this, epoch, reply = std::move(reply)](nlohmann::json answer) {
      if (!current(epoch)) return reply(error_reply("连接操作已取消"));
      adopt(answer);
      reply(std::move(answer));
    });
    return;
  }

  if (action == "stop") {
    dismiss_failure();
    ++generation_;
    desired_ = false;
    preparing_ = false;
    if (installed()) {
      stopping_ = true;
      const uint64_t epoch = generation_;
      enter(helper::TunnelPhase::Disconnecting, "正在断开连接");
      send(request, [this, epoch, reply = std::move(reply)](nlohmann::json answer) {
        if (generation_ == epoch) {
          stopping_ = false;
          if (is_true(answer, "ok")) adopt(answer);
        }
        reply(std::move(answer));
      });
      return;
    }
    enter(helper::TunnelPhase::Stopped, "");
    return reply(state());
  }

  reply(error_reply("不支持的 VPN 操作"));
}

void ServiceController::start(const nlohmann::json& request, uint64_t epoch) {
  if (!installed()) return install_step(request, epoch, false);
  send({{"action", "ping"}}, [this, request, epoch](nlohmann::json answer) {
    if (!current(epoch)) return;
    auto number = [&answer](const char* key) -> int64_t {
      auto it = answer.find(key);
      return it != answer.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
    };
    if (is_true(answer, "ok") && number("helperProtocol") == helper::kHelperProtocol &&
        number("helperBuild") == helper::kHelperBuild) {
      connect_step(request, epoch);
    } else {
      // Missing, refusing, silent or another build: upgrade. The installer
      // also starts the daemon's socket again when nobody listens on it.
      const bool not_running = text_or(answer, "error", "") == helper::client_text::kUnavailable;
      install_step(request, epoch, not_running);
    }
  });
}

void ServiceController::connect_step(const nlohmann::json& request, uint64_t epoch) {
  if (!current(epoch)) return;
  enter(helper::TunnelPhase::Connecting, "正在建立安全连接");
  send(request, [this, epoch](nlohmann::json answer) {
    if (!current(epoch)) return;
    if (is_true(answer, "ok")) return adopt(answer);
    const std::string text = text_or(answer, "error", "连接未完成，请重试");
    send({{"action", "stop"}}, [](nlohmann::json) {});
    fail(text);
    show_failure(text);
  });
}

void ServiceController::install_step(const nlohmann::json& request, uint64_t epoch, bool daemon_not_running) {
  installing_ = true;
  enter(helper::TunnelPhase::Authorizing, std::string(local_text(texts::kAuthorizationNotice)));
  // pkexec waits for the administrator; our loop keeps serving meanwhile. A
  // new run starts only after the last one posted its outcome (installing_).
  if (installer_.joinable()) installer_.join();
  installer_ = std::thread([this, request, epoch, daemon_not_running, paths = options_.installer] {
    const InstallOutcome outcome = installer_run_.run(paths);
    loop_->post([this, request, epoch, daemon_not_running, outcome] {
      installing_ = false;
      if (!current(epoch)) return;
      if (outcome.succeeded()) {
        // The next send opens a fresh connection to the newly installed daemon.
        client_ = std::make_unique<helper::HelperClient>(options_.client);
        connect_step(request, epoch);
        return;
      }
      if (outcome.cancelled()) {
        fail(std::string(local_text(texts::kAuthorizationCancelled)));
        return;
      }
      const std::string text = daemon_not_running ? std::string(kServiceNotRunning) : install_failure_text(outcome);
      fail(text);
      show_failure(text);
    });
  });
}

namespace {

std::mutex g_controller_mutex;
std::shared_ptr<ServiceController> g_controller;

}  // namespace

std::shared_ptr<ServiceController> service_controller() {
  std::lock_guard lock(g_controller_mutex);
  if (!g_controller) g_controller = std::make_shared<ServiceController>();
  return g_controller;
}

void use_service_controller(std::shared_ptr<ServiceController> controller) {
  std::shared_ptr<ServiceController> old;
  {
    std::lock_guard lock(g_controller_mutex);
    old = std::move(g_controller);
    g_controller = std::move(controller);
  }
  // `old` goes here, outside the lock: its loop thread may still be finishing.
}

}  // namespace qv::app::daemon

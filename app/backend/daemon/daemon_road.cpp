/*
 * Carries JSON requests to the daemon's service controller or to the previous generation's
 * controller, and holds the module-wide connection state. encodable() checks every request for
 * UTF-8 before exchange() numbers it and sends it. The answer callback updates connected_snapshot
 * through note_connected(), logs every action but status, and then hands the reply on. send() and
 * stop() stay asynchronous; call() blocks on a Waiter for at most g_wait_limit_ms, and request()
 * adds reply_ok() and, for stop, a fresh intent and the previous generation's stop.
 */
#include "app/backend/daemon/daemon_road.h"

#include <condition_variable>
#include <memory>

#include "app/backend/daemon/previous_controller.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/files/client_files.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/utf8.h"

namespace qv::app::daemon {

// Starts at 0, so the first next_intent() answers 1.
std::atomic<uint64_t> intent{0};
std::atomic<bool> configuration_busy{false};
std::atomic<uint64_t> latest_switch{0};
std::atomic<bool> rule_update{false};
std::atomic<bool> connected_snapshot{false};
std::atomic<uint8_t> exit_gate{0};
std::mutex last_logged_status_mutex;
// Read and written only under last_logged_status_mutex.
std::optional<LoggedStatus> last_logged_status;

namespace {

using json = nlohmann::json;

constexpr const char* kEncodeFailed = "VPN 请求编码失败";
constexpr const char* kNotConfirmed = "VPN 操作尚未确认，请检查系统连接状态";
constexpr const char* kOperationFailed = "VPN 操作失败";
constexpr const char* kTaskFailed = "VPN 系统任务异常结束";
constexpr const char* kPreviousTaskFailed = "旧 VPN 清理任务失败";
constexpr const char* kPreviousNotStopped = "旧版 VPN 尚未停止，请稍后重试";

// Requests are numbered in the order they are issued, so that the newest one's
// "connected" wins however the answers arrive.
std::atomic<uint64_t> g_next_order{1};
std::mutex g_snapshot_mutex;
// The order of the request whose connected value is in connected_snapshot; older answers are
// ignored against it.
uint64_t g_snapshot_order = 0;  // guarded by g_snapshot_mutex

// Atomic so that a test can shorten the wait while other threads call call().
std::atomic<int64_t> g_wait_limit_ms{95000};

// Falls back when the value is not an object, lacks the key, or holds a non-string there.
std::string text_at(const json& value, const char* key, const std::string& fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A request without a string action is named invalid in the log.
std::string action_name(const json& request) { return text_at(request, "action", "invalid"); }

// Every text and member name is UTF-8, so the request can go out on the wire.
bool encodable(const json& value) {
  // Recurses through objects and arrays and checks member names as well as values; numbers,
  // booleans and null always pass.
  if (value.is_string()) return helper::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!helper::is_valid_utf8(it.key()) || !encodable(it.value())) return false;
    }
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!encodable(item)) return false;
    }
  }
  return true;
}

// For example, a stop sent to the previous controller that answers {"ok":true} logs "Mac VPN
// action=stop previous=true status=none ok=true".
void log_action(const std::string& action, Controller to, const json& reply) {
  std::string line = "Mac VPN action=" + action + " previous=" + (to == Controller::kPrevious ? "true" : "false");
  line += " status=" + text_at(reply, "status", "none");
  bool ok = false;
  if (reply.is_object()) {
    auto it = reply.find("ok");
    ok = it != reply.end() && it->is_boolean() && it->get<bool>();
  }
  line += std::string(" ok=") + (ok ? "true" : "false");
  if (reply.is_object()) {
    auto update = reply.find("updateConnection");
    if (update != reply.end() && update->is_object()) {
      auto code = update->find("code");
      if (code != update->end() && code->is_string()) {
        const std::string text = code->get<std::string>();
        line += " update=" + (text.empty() ? std::string("applied") : text);
      }
    }
  }
  append_client_log(line);
}

// A reply without a boolean connected leaves the snapshot as it is.
void note_connected(uint64_t order, const json& reply) {
  if (!reply.is_object()) return;
  auto connected = reply.find("connected");
  if (connected == reply.end() || !connected->is_boolean()) return;
  std::lock_guard lock(g_snapshot_mutex);
  // If request 5 is answered after request 7, order 5 is below 7 and its connected value is
  // dropped.
  if (order < g_snapshot_order) return;
  g_snapshot_order = order;
  connected_snapshot.store(connected->get<bool>());
}

// A blocking caller's side of one request. Once the caller stopped waiting,
// a late answer is dropped whole: it neither reaches the snapshot nor the log.
class Waiter {
 public:
  // True when the answer still has a taker (and from now on counts as given).
  bool claim() {
    // Once the waiter timed out unclaimed, this refuses, and exchange() drops the late answer
    // before it reaches the snapshot or the log.
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    claimed_ = true;
    return true;
  }
  void fulfil(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      answer_.emplace(std::move(answer));
    }
    ready_.notify_all();
  }
  // On timeout an unclaimed answer is abandoned at once; a claimed one is already past claim() in
  // exchange(), so the wait goes on without a limit until fulfil() runs.
  Answer wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [this] { return answer_.has_value(); })) {
      if (!claimed_) {
        abandoned_ = true;
        return Answer::failure(kNotConfirmed);
      }
      ready_.wait(lock, [this] { return answer_.has_value(); });  // claimed: it is on its way
    }
    return std::move(*answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Answer> answer_;
  bool claimed_ = false;
  bool abandoned_ = false;
};

void exchange(const json& request, Controller to, std::shared_ptr<Waiter> waiter, AnswerCallback done) {
  // The number is taken when the request is issued, not when it is answered, so note_connected()
  // ranks answers by issue order.
  const uint64_t order = g_next_order.fetch_add(1);
  auto answered = [order, to, action = action_name(request), waiter = std::move(waiter),
                   done = std::move(done)](json reply) {
    // A null waiter marks an asynchronous send(), whose answer always has a taker.
    if (waiter && !waiter->claim()) return;
    note_connected(order, reply);
    if (action != "status") log_action(action, to, reply);
    done(Answer::success(std::move(reply)));
  };
  // kPrevious goes to the previous generation's controller; any other value goes to the service
  // controller.
  if (to == Controller::kPrevious) {
    ask_previous_controller(request, std::move(answered));
  } else {
    service_controller()->request(request, std::move(answered));
  }
}

// Only a reply that passes reply_ok() and has networkClean as a true boolean counts as stopped; a
// missing, non-boolean or false value gives the not-stopped text.
Result<void> previous_stopped(const Answer& answer) {
  Answer checked = answer.ok() ? reply_ok(answer.value()) : answer;
  if (!checked.ok()) return Result<void>::failure(checked.message());
  const json& reply = checked.value();
  auto clean = reply.is_object() ? reply.find("networkClean") : reply.end();
  if (!reply.is_object() || clean == reply.end() || !clean->is_boolean() || !clean->get<bool>()) {
    return Result<void>::failure(kPreviousNotStopped);
  }
  // The previous engine's privileged control tool and its root process never
  // existed on Linux: nothing more to stop.
  return Result<void>::success();
}

const json kPreviousStop = {{"action", "stop"}};

}  // namespace

uint64_t next_intent() { return intent.fetch_add(1) + 1; }

void set_wait_limit_for_tests(std::chrono::milliseconds limit) { g_wait_limit_ms = limit.count(); }

void send(const json& request, Controller to, AnswerCallback done) {
  // An unencodable request is answered synchronously, inside send(), before anything is numbered
  // or sent.
  if (!encodable(request)) return done(Answer::failure(kEncodeFailed));
  exchange(request, to, nullptr, std::move(done));
}

void stop(AnswerCallback done) {
  const json request = {{"action", "stop"}, {"intent", next_intent()}};
  send(request, Controller::kDaemon, [done = std::move(done)](Answer answer) mutable {
    Answer result = answer.ok() ? reply_ok(answer.value()) : std::move(answer);
    // The previous generation's stop runs whatever the daemon answered; its failure replaces the
    // daemon's result, and otherwise the daemon's checked result is passed on.
    send(kPreviousStop, Controller::kPrevious, [done = std::move(done), result = std::move(result)](Answer previous) {
      Result<void> stopped = previous_stopped(previous);
      done(stopped.ok() ? result : Answer::failure(stopped.message()));
    });
  });
}

Answer call(const json& request, Controller to) {
  if (!encodable(request)) return Answer::failure(kEncodeFailed);
  // The waiter is shared with the callback, so a late answer still has a live object after this
  // caller gave up.
  auto waiter = std::make_shared<Waiter>();
  exchange(request, to, waiter, [waiter](Answer answer) { waiter->fulfil(std::move(answer)); });
  return waiter->wait(std::chrono::milliseconds(g_wait_limit_ms.load()));
}

Answer reply_ok(const json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    // Only an explicit false ok counts as a refusal; a reply without ok, or one that is not an
    // object, passes as success.
    if (ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) {
      auto error = reply.find("error");
      return Answer::failure(error != reply.end() && error->is_string() ? error->get<std::string>() : kOperationFailed);
    }
  }
  return Answer::success(reply);
}

Answer request(json request) {
  const bool is_stop = action_name(request) == "stop";
  // A stop that already carries an intent keeps it.
  if (is_stop && !request.contains("intent")) request["intent"] = next_intent();

  Answer result = Answer::failure(kTaskFailed);
  try {
    result = call(request, Controller::kDaemon);
    if (result.ok()) result = reply_ok(result.value());
  } catch (...) {
    result = Answer::failure(kTaskFailed);
  }
  if (!is_stop) return result;

  // Whatever the daemon answered, the previous generation is stopped too.
  try {
    // A failed previous stop wins even over a successful daemon answer; a daemon failure is
    // returned only when the previous stop succeeded.
    if (Result<void> previous = stop_previous_vpn(); !previous.ok()) return Answer::failure(previous.message());
  } catch (...) {
    return Answer::failure(kPreviousTaskFailed);
  }
  return result;
}

Answer request_reply(const json& request) {
  try {
    // No reply_ok() here: a reply with ok false comes back as a success holding that reply.
    return call(request, Controller::kDaemon);
  } catch (...) {
    return Answer::failure(kTaskFailed);
  }
}

// Blocks like call(), with the same wait limit, and then applies the networkClean rule of
// previous_stopped().
Result<void> stop_previous_vpn() { return previous_stopped(call(kPreviousStop, Controller::kPrevious)); }

}  // namespace qv::app::daemon

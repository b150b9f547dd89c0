#include "app/backend/daemon/daemon_road.h"

#include <cstdlib>
#include <future>
#include <map>
#include <memory>

#include "app/backend/files/client_files.h"
#include "app/backend/daemon/request_entries.h"
#include "helper/protocol/messages.h"

namespace qv::app::daemon {

std::atomic<uint64_t> intent{0};
std::atomic<bool> configuration_busy{false};
std::atomic<uint64_t> latest_switch{0};
std::atomic<bool> rule_update{false};
std::atomic<bool> connected_snapshot{false};
std::atomic<uint8_t> exit_gate{0};
std::mutex last_logged_status_mutex;
std::optional<LoggedStatus> last_logged_status;

namespace {

constexpr const char* kEncodeFailed = "VPN 请求编码失败";
constexpr const char* kNotConfirmed = "VPN 操作尚未确认，请检查系统连接状态";
constexpr const char* kNoAnswer = "系统 VPN 未返回结果";
constexpr const char* kInvalidAnswer = "系统 VPN 返回了无效结果";
constexpr const char* kOperationFailed = "VPN 操作失败";
constexpr const char* kTaskFailed = "VPN 系统任务异常结束";
constexpr const char* kPreviousTaskFailed = "旧 VPN 清理任务失败";
constexpr const char* kPreviousNotStopped = "旧版 VPN 尚未停止，请稍后重试";

std::atomic<uint64_t> g_next_id{1};
std::atomic<int64_t> g_wait_limit_ms{95000};

// The waiter table: one single-use promise per outstanding request, and the id
// of the reply that last set the snapshot. One mutex guards both.
struct WaiterTable {
  std::mutex mutex;
  std::map<uint64_t, std::promise<HelperOutcome>> waiters;
  uint64_t snapshot_request = 0;
};
std::atomic<WaiterTable*> g_table{nullptr};
std::once_flag g_table_once;

WaiterTable& table() {
  std::call_once(g_table_once, [] { g_table.store(new WaiterTable()); });  // lives for the process
  return *g_table.load();
}

std::string text_at(const nlohmann::json& value, const char* key, const std::string& fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void log_action(const std::string& action, bool previous, const nlohmann::json& reply) {
  std::string line = "Mac VPN action=" + action + " previous=" + (previous ? "true" : "false");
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

}  // namespace

uint64_t next_intent() { return intent.fetch_add(1) + 1; }

void set_wait_limit_for_tests(std::chrono::milliseconds limit) { g_wait_limit_ms = limit.count(); }

HelperOutcome native_request_value(const nlohmann::json& request, bool previous) {
  const std::string action = request.is_object() && request.contains("action") && request["action"].is_string()
                                 ? request["action"].get<std::string>()
                                 : "invalid";
  std::string text;
  try {
    text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return Failure{kEncodeFailed};
  }
  if (text.find('\0') != std::string::npos) return Failure{kEncodeFailed};

  const uint64_t id = g_next_id.fetch_add(1);
  std::promise<HelperOutcome> promise;
  std::future<HelperOutcome> answer = promise.get_future();
  WaiterTable& waiters = table();
  {
    std::lock_guard lock(waiters.mutex);
    waiters.waiters.insert_or_assign(id, std::move(promise));
  }

  if (previous) {
    qv_previous_vpn_request(text.c_str(), id, qv_helper_channel_receive);
  } else {
    qv_service_request(text.c_str(), id, qv_helper_channel_receive);
  }

  HelperOutcome result = Failure{kNotConfirmed};
  if (answer.wait_for(std::chrono::milliseconds(g_wait_limit_ms.load())) == std::future_status::ready) {
    result = answer.get();
  }
  {
    std::lock_guard lock(waiters.mutex);
    waiters.waiters.erase(id);  // a later answer finds no waiter
  }

  if (!failed(result) && action != "status") log_action(action, previous, reply_of(result));
  return result;
}

HelperOutcome reply_ok(const nlohmann::json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) {
      auto error = reply.find("error");
      return Failure{error != reply.end() && error->is_string() ? error->get<std::string>() : kOperationFailed};
    }
  }
  return reply;
}

HelperOutcome request(nlohmann::json request) {
  const bool is_stop = request.is_object() && request.contains("action") && request["action"].is_string() &&
                       request["action"].get<std::string>() == "stop";
  if (is_stop && !request.contains("intent")) request["intent"] = next_intent();

  HelperOutcome result = Failure{kTaskFailed};
  try {
    result = native_request_value(request, false);
    if (!failed(result)) result = reply_ok(reply_of(result));
  } catch (...) {
    result = Failure{kTaskFailed};
  }
  if (!is_stop) return result;

  // Whatever the daemon answered, the previous generation is stopped too.
  try {
    if (auto failure = stop_previous_vpn()) return Failure{*failure};
  } catch (...) {
    return Failure{kPreviousTaskFailed};
  }
  return result;
}

HelperOutcome request_reply(const nlohmann::json& request) {
  try {
    return native_request_value(request, false);
  } catch (...) {
    return Failure{kTaskFailed};
  }
}

std::optional<std::string> stop_previous_vpn() {
  HelperOutcome result = native_request_value({{"action", "stop"}}, true);
  if (!failed(result)) result = reply_ok(reply_of(result));
  if (failed(result)) return failure_of(result);
  const nlohmann::json& reply = reply_of(result);
  auto clean = reply.is_object() ? reply.find("networkClean") : reply.end();
  if (!reply.is_object() || clean == reply.end() || !clean->is_boolean() || !clean->get<bool>()) {
    return std::string(kPreviousNotStopped);
  }
  // The previous engine's privileged control tool and its root process never
  // existed on Linux (previous_engine_present() is false): nothing more to stop.
  return std::nullopt;
}

}  // namespace qv::app::daemon

extern "C" void qv_helper_channel_receive(uint64_t id, const char* json) {
  using namespace qv::app::daemon;
  try {
    HelperOutcome message = Failure{kNoAnswer};
    if (json != nullptr) {
      const std::string_view text(json);
      auto value = qv::helper::is_valid_utf8(text) ? nlohmann::json::parse(text, nullptr, false)
                                                   : nlohmann::json(nlohmann::json::value_t::discarded);
      message = value.is_discarded() ? HelperOutcome{Failure{kInvalidAnswer}} : HelperOutcome{std::move(value)};
    }
    WaiterTable* waiters = g_table.load();
    if (waiters == nullptr) return;
    std::lock_guard lock(waiters->mutex);
    auto it = waiters->waiters.find(id);
    if (it == waiters->waiters.end()) return;  // the wait already ended
    std::promise<HelperOutcome> promise = std::move(it->second);
    waiters->waiters.erase(it);
    if (!failed(message)) {
      const nlohmann::json& reply = reply_of(message);
      auto connected = reply.is_object() ? reply.find("connected") : reply.end();
      if (reply.is_object() && connected != reply.end() && connected->is_boolean() &&
          id >= waiters->snapshot_request) {
        waiters->snapshot_request = id;
        connected_snapshot.store(connected->get<bool>());
      }
    }
    promise.set_value(std::move(message));
  } catch (...) {
    std::abort();  // never unwind into the native controller
  }
}

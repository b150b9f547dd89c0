#include "app/backend/connection/connect.h"

#include <memory>

#include "app/backend/account/app_payload.h"
#include "app/backend/account/session_file.h"
#include "app/backend/tasks/background.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/connect_plan.h"
#include "app/backend/connection/helper_link.h"
#include "app/backend/connection/live_change.h"
#include "app/backend/connection/tunnel_configuration.h"
#include "app/core/smart_pool.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
constexpr const char* kCancelled = "连接已取消";

enum class Decision { AlreadyConnected, Stop, Connect };

const json* member(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

Decision decide(const json& status, std::optional<bool> wish) {
  if (is_true(member(status, "connected")) ||
      (member(status, "connecting") && is_true(member(status, "connecting")))) {
    return wish == true ? Decision::AlreadyConnected : Decision::Stop;
  }
  return wish == false ? Decision::Stop : Decision::Connect;
}

struct ConnectTask {
  AppState* state;
  std::string token;
  UserWishes wishes;
  uint64_t intent;
};

// None on success, else the message for "preparation_failed" (which may be empty).
std::optional<std::string> run_connect(const ConnectTask& task) {
  AppState& state = *task.state;
  auto fetched = account::fetch_app_payload(state.http, task.token);
  if (!fetched.ok()) return fetched.message();
  json payload = std::move(fetched.value());
  if (!intent_current(task.intent)) return kCancelled;

  auto planned = plan_connect(payload, task.wishes);
  if (!planned.ok()) return planned.message();
  ConnectPlan plan = std::move(planned.value());
  quorvelin_core::smart_pool::set_active_policy(std::move(plan.policy));

  if (auto previous = stop_previous_vpn(); !previous.ok()) return previous.message();
  if (!intent_current(task.intent)) return kCancelled;

  auto started = request({{"action", "start"}, {"configuration", helper::to_json(plan.configuration)}, {"intent", task.intent}});
  if (!started.ok()) return started.message();
  if (!intent_current(task.intent)) return kCancelled;

  std::lock_guard lock(state.session_mutex);
  state.session.app = std::move(payload);
  state.session.selected_line_id.reset();
  state.session.connected = false;
  account::save_session(state.session);
  return std::nullopt;
}

CommandResult stop(AppState& state) {
  const uint64_t intent = next_intent();
  {
    std::lock_guard lock(state.session_mutex);
    state.session.connecting = false;
  }
  auto stopped = request({{"action", "stop"}, {"intent", intent}});
  if (!stopped.ok()) return CommandError{stopped.message()};
  {
    std::lock_guard lock(state.session_mutex);
    state.session.connected = false;
  }
  return data("已断开网络保护", std::move(stopped.value()));
}

CommandResult connect(AppState& state) {
  auto slot = acquire_configuration_operation();
  if (!slot.ok()) return CommandError{slot.message()};
  auto guard = std::make_shared<ConfigurationGuard>(std::move(slot.value()));

  ConnectTask task{&state, {}, {}, next_intent()};
  {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.session_token) return fail("尚未登录，不能连接");  // the guard goes with the return
    task.token = *state.session.session_token;
    task.wishes = wishes_of(state.session);
  }

  auto prepared = request({{"action", "prepare"}, {"intent", task.intent}});
  if (!prepared.ok()) return CommandError{prepared.message()};
  {
    std::lock_guard lock(state.session_mutex);
    state.session.connecting = true;
  }
  spawn_background([task, guard]() {
    if (auto failure = run_connect(task)) finish_failed_preparation(task.intent, *failure);
    guard->release();
  });
  return data("正在准备 Quorvelin VPN", std::move(prepared.value()));
}

}  // namespace

CommandResult toggle_vpn_body(AppState& state, AppHandle&, std::optional<bool> connected) {
  auto status = request({{"action", "status"}});
  if (!status.ok()) return CommandError{status.message()};
  const json& reply = status.value();
  switch (decide(reply, connected)) {
    case Decision::AlreadyConnected:
      return data("VPN 已在连接或已连接", reply);
    case Decision::Stop:
      return stop(state);
    case Decision::Connect:
      return connect(state);
  }
  return CommandError{"VPN 操作失败"};
}

}  // namespace qv::app::connection

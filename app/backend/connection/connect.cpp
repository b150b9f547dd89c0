/*
 * Turns the page's VPN toggle into a stop, a connect or a no-op, decided from the tunnel's current
 * status. A connect holds the configuration slot, takes the session token and wishes under the
 * lock, asks the daemon to begin preparation and answers the page at once. run_connect then
 * fetches the account payload, plans the configuration, stops a previous VPN and starts the tunnel
 * in the background. Between steps it checks its intent and gives up with kCancelled once that is
 * no longer current; any failure text goes to finish_failed_preparation.
 */
#include "app/backend/connection/connect.h"

#include <memory>

#include "app/backend/account/app_payload.h"
#include "app/backend/account/session_file.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/connect_plan.h"
#include "app/backend/connection/live_change.h"
#include "app/backend/connection/page_reply.h"
#include "app/backend/daemon/intents.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/daemon/tunnel_stop.h"
#include "app/backend/tasks/awaiting.h"
#include "app/backend/tasks/background.h"
#include "app/core/smart_pool.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
namespace command = daemon::command;
constexpr const char* kCancelled = "连接已取消";

enum class Decision { AlreadyConnected, Stop, Connect };

// With no wish it toggles: connected or connecting gives Stop, idle gives Connect. true on a live
// tunnel is AlreadyConnected, and false on an idle one is still Stop.
Decision decide(const helper::TunnelState& status, std::optional<bool> wish) {
  if (status.connected || status.connecting) return wish == true ? Decision::AlreadyConnected : Decision::Stop;
  return wish == false ? Decision::Stop : Decision::Connect;
}

struct ConnectTask {
  std::string token;
  UserWishes wishes;
  helper::Intent intent;
};

// None on success, else the message the preparation failed with (which may be empty).
boost::asio::awaitable<std::optional<std::string>> run_connect(AppState& state, const ConnectTask& task) {
  auto fetched = co_await on_workers([&state, &task] { return account::fetch_app_payload(state.http, task.token); });
  if (!fetched.ok()) co_return fetched.message();
  json payload = std::move(fetched.value());
  // The intent is checked after each awaited step, so a superseded connect stops before its next
  // side effect.
  if (!daemon::intent_current(task.intent)) co_return kCancelled;

  auto planned = co_await on_workers([&payload, &task] { return plan_connect(payload, task.wishes); });
  if (!planned.ok()) co_return planned.message();
  ConnectPlan plan = std::move(planned.value());
  // The policy becomes active before the tunnel is started, and a later failure here does not
  // reset it.
  quorvelin_core::smart_pool::set_active_policy(std::move(plan.policy));

  if (auto previous = co_await daemon::stop_previous_vpn(); !previous.ok()) co_return previous.message();
  if (!daemon::intent_current(task.intent)) co_return kCancelled;

  daemon::Command start = command::Start{std::move(plan.configuration)};  // named: see tasks/awaiting.h
  auto started = daemon::checked(co_await daemon::ask(std::move(start), task.intent));
  if (!started.ok()) co_return started.message();
  if (!daemon::intent_current(task.intent)) co_return kCancelled;

  // The fetched payload replaces the session's only after the start was accepted; the selected
  // line is cleared and the session saved under the lock.
  co_await on_workers([&state, &payload] {
    std::lock_guard lock(state.session_mutex);
    state.session.app = std::move(payload);
    state.session.selected_line_id.reset();
    account::save_session(state.session);
  });
  co_return std::nullopt;
}

boost::asio::awaitable<void> connect_task(AppState& state, ConnectTask task, std::shared_ptr<ConfigurationGuard> guard) {
  // The guard is released only after a failure was handled, so no other configuration change
  // starts in between.
  if (auto failure = co_await run_connect(state, task)) co_await finish_failed_preparation(task.intent, *failure);
  guard->release();
}

boost::asio::awaitable<CommandResult> stop(AppState&) {
  // Stop takes no configuration slot; it draws its own intent and returns the daemon's resulting
  // status to the page.
  auto stopped = co_await daemon::stop_tunnel(daemon::next_intent());
  if (!stopped.ok()) co_return CommandError{stopped.message()};
  co_return data("已断开网络保护", page_reply(std::move(stopped.value())));
}

boost::asio::awaitable<CommandResult> connect(AppState& state) {
  auto slot = co_await acquire_configuration_operation();
  if (!slot.ok()) co_return CommandError{slot.message()};
  auto guard = std::make_shared<ConfigurationGuard>(std::move(slot.value()));

  ConnectTask task{{}, {}, daemon::next_intent()};
  {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.session_token) co_return fail("尚未登录，不能连接");  // the guard goes with the return
    task.token = *state.session.session_token;
    task.wishes = wishes_of(state.session);
  }

  // BeginPreparation is asked under the connect's own intent, and its status is what the page
  // receives.
  auto prepared = daemon::checked(co_await daemon::ask(command::BeginPreparation{}, task.intent));
  if (!prepared.ok()) co_return CommandError{prepared.message()};
  // The background task holds a copy of the shared guard, so the slot stays taken after this
  // coroutine returns.
  spawn_background(connect_task(state, std::move(task), guard));
  co_return data("正在准备 Quorvelin VPN", page_reply(std::move(prepared.value())));
}

}  // namespace

boost::asio::awaitable<CommandResult> toggle_vpn(AppState& state, AppHandle&, std::optional<bool> connected,
                                                 std::optional<std::string>) {
  auto status = daemon::checked(co_await daemon::ask(command::Status{}));
  if (!status.ok()) co_return CommandError{status.message()};
  switch (decide(status.value().state, connected)) {
    case Decision::AlreadyConnected:
      co_return data("VPN 已在连接或已连接", page_reply(std::move(status.value())));
    case Decision::Stop:
      co_return co_await stop(state);
    case Decision::Connect:
      co_return co_await connect(state);
  }
  // Reached only if decide yields a value outside its three cases.
  co_return CommandError{"VPN 操作失败"};
}

}  // namespace qv::app::connection

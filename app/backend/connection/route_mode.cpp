/*
 * Switches the route mode. The configuration slot is held for the whole command, a connect in
 * progress is refused, a running tunnel is switched through the daemon, and the session saves the
 * mode only while the intent is still the newest.
 */
#include "app/backend/connection/route_mode.h"

#include "app/backend/account/session_file.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/daemon/intents.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/tasks/awaiting.h"

namespace qv::app::connection {

boost::asio::awaitable<CommandResult> set_route_mode(AppState& state, std::string requested) {
  auto slot = co_await acquire_configuration_operation();
  if (!slot.ok()) co_return CommandError{slot.message()};
  ConfigurationGuard guard = std::move(slot.value());

  auto status = daemon::checked(co_await daemon::ask(daemon::command::Status{}));
  if (!status.ok()) co_return CommandError{status.message()};
  if (status.value().state.connecting) co_return fail("正在连接，请稍后切换代理模式");

  // The intent is taken after the status check, so a refusal for connecting does not supersede
  // other changes.
  const helper::Intent intent = daemon::next_intent();
  // The page's text: exactly "global" is global, everything else rule.
  const helper::RouteMode mode = requested == "global" ? helper::RouteMode::Global : helper::RouteMode::Rule;
  // Without a tunnel nothing reaches the daemon; the mode is only saved.
  if (status.value().state.connected) {
    auto switched = daemon::checked(co_await daemon::ask(daemon::command::SetRouteMode{mode}, intent));
    if (!switched.ok()) co_return CommandError{switched.message()};
  }
  // A superseded switch is not saved, even when the daemon already switched the tunnel.
  if (!daemon::intent_current(intent)) co_return fail("代理模式切换已取消");
  co_await on_workers([&state, mode] {
    std::lock_guard lock(state.session_mutex);
    state.session.route_mode.set(mode);
    account::save_session(state.session);
  });
  // The answer echoes the parsed mode's wire name, so a request of "Global" answers with the rule
  // mode.
  co_return data("代理模式已更新", nlohmann::json{{"routeMode", helper::wire_name(mode)}});
}

}  // namespace qv::app::connection

#include "app/backend/connection/route_mode.h"

#include "app/backend/account/session_file.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/helper_link.h"
#include "app/backend/connection/tunnel_configuration.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;

}  // namespace

CommandResult set_route_mode_body(AppState& state, const std::string& requested) {
  auto slot = acquire_configuration_operation();
  if (!slot.ok()) return CommandError{slot.message()};
  ConfigurationGuard guard = std::move(slot.value());

  auto status = request({{"action", "status"}});
  if (!status.ok()) return CommandError{status.message()};
  const json& reply = status.value();
  if (reply_flag(reply, "connecting")) return fail("正在连接，请稍后切换代理模式");

  const uint64_t intent = next_intent();
  // The page's text: exactly "global" is global, everything else rule.
  const helper::RouteMode wanted = requested == "global" ? helper::RouteMode::Global : helper::RouteMode::Rule;
  const std::string mode(helper::wire_name(wanted));
  if (reply_flag(reply, "connected")) {
    auto switched = request({{"action", "set_route_mode"}, {"intent", intent}, {"mode", mode}});
    if (!switched.ok()) return CommandError{switched.message()};
  }
  if (!intent_current(intent)) return fail("代理模式切换已取消");
  {
    std::lock_guard lock(state.session_mutex);
    state.session.route_mode.set(wanted);
    account::save_session(state.session);
  }
  return data("代理模式已更新", json{{"routeMode", mode}});
}

}  // namespace qv::app::connection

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
  if (auto* failure = std::get_if<std::string>(&slot)) return CommandError{*failure};
  ConfigurationGuard guard = std::get<ConfigurationGuard>(std::move(slot));

  auto status = request({{"action", "status"}});
  if (auto* failure = std::get_if<std::string>(&status)) return CommandError{*failure};
  const json& reply = std::get<json>(status);
  if (reply_flag(reply, "connecting")) return fail("正在连接，请稍后切换代理模式");

  const uint64_t intent = next_intent();
  const std::string mode = normalized_route_mode(requested);
  if (reply_flag(reply, "connected")) {
    auto switched = request({{"action", "set_route_mode"}, {"intent", intent}, {"mode", mode}});
    if (auto* failure = std::get_if<std::string>(&switched)) return CommandError{*failure};
  }
  if (!intent_current(intent)) return fail("代理模式切换已取消");
  {
    std::lock_guard lock(state.session_mutex);
    state.session.route_mode = mode;
    account::save_session(state.session);
  }
  return data("代理模式已更新", json{{"routeMode", mode}});
}

}  // namespace qv::app::connection

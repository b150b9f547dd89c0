#include "app/backend/connection/live_change.h"

#include "app/backend/account/app_payload.h"
#include "app/backend/account/session_file.h"
#include "app/backend/tasks/background.h"
#include "app/backend/connection/tunnel_configuration.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;

std::string text_at(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void configure_task(AppState& state, json configuration, json fetched, uint64_t intent,
                    std::optional<std::string> previous_country, std::string token) {
  std::string failure;
  auto result = request({{"action", "configure"}, {"configuration", configuration}, {"intent", intent}});
  if (!result.ok()) {
    failure = result.message();
  } else if (intent_current(intent)) {
    std::lock_guard lock(state.session_mutex);
    state.session.app = std::move(fetched);
    return;
  } else {
    failure = "本次连接操作已取消";
  }
  if (previous_country) {
    bool same_user = false;
    {
      std::lock_guard lock(state.session_mutex);
      same_user = state.session.session_token && *state.session.session_token == token;
    }
    if (same_user) revert_country(state, intent, *previous_country);
  }
  finish_failed_preparation(intent, failure);
}

}  // namespace

std::variant<ConnectionChangeOutcome, RestartRequired> classify_update_reply(bool current, const HelperResult& result) {
  if (!current) return Cancelled{};
  if (!result.ok()) return Unavailable{result.message()};
  const json& reply = result.value();
  if (reply.is_object()) {
    if (auto update = reply.find("updateConnection"); update != reply.end()) {
      const std::string message = text_at(*update, "message");
      if (update->is_object()) {
        auto ok = update->find("ok");
        if (ok != update->end() && ok->is_boolean() && ok->get<bool>()) {
          json rest = reply;
          rest.erase("updateConnection");
          return Applied{std::move(rest)};
        }
      }
      const json* code = nullptr;
      if (update->is_object()) {
        if (auto it = update->find("code"); it != update->end() && it->is_string()) code = &*it;
      }
      if (!code) return Failed{"internal_error", message};
      const std::string value = code->get<std::string>();
      if (value == "cancelled" || value == "superseded") return Cancelled{};
      if (value == "not_running" || value == "invalid_handle" || value == "runtime_stopping") return NotRunning{};
      if (value == "restart_required") return RestartRequired{};
      return Failed{value, message};
    }
    auto ok = reply.find("ok");
    if (reply.contains("helperProtocol") && ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) {
      return RestartRequired{};
    }
    if (auto error = reply.find("error"); error != reply.end() && error->is_string()) {
      return Unavailable{error->get<std::string>()};
    }
  }
  return Unavailable{"系统 VPN 未返回更新结果"};
}

ConnectionChangeOutcome apply_live_change(AppHandle&, AppState& state, const std::string& token,
                                          const std::string& country_preference, const std::string& route_mode,
                                          uint64_t intent, std::shared_ptr<ConfigurationGuard> guard,
                                          std::optional<std::string> previous_country) {
  auto fetched = account::fetch_app_payload_checked(state.http, token);
  // Only the log reads this message: the service's own words stay out of it.
  if (auto* e = std::get_if<account::AppPayloadError>(&fetched)) return Failed{"config_unavailable", e->log_text};
  json payload = std::move(std::get<json>(fetched));

  auto configuration = connection_configuration(payload, country_preference, route_mode);
  if (!configuration) return Failed{"invalid_configuration", configuration.message()};

  auto reply = request_reply(
      {{"action", "update_connection"}, {"configuration", configuration.value()}, {"intent", intent}});
  auto classified = classify_update_reply(intent_current(intent), reply);

  if (std::holds_alternative<RestartRequired>(classified)) {
    auto prepared = request_reply({{"action", "prepare"}, {"intent", intent}});
    if (prepared.ok()) prepared = reply_ok(prepared.value());
    if (!prepared.ok()) return Failed{"reconfigure_failed", prepared.message()};
    if (!intent_current(intent)) return Cancelled{};
    spawn_background([&state, configuration = configuration.value(), payload = std::move(payload), intent,
                      guard = std::move(guard), previous_country = std::move(previous_country), token]() mutable {
      configure_task(state, std::move(configuration), std::move(payload), intent, std::move(previous_country),
                     std::move(token));
      guard->release();
    });
    return Reconfiguring{};
  }

  auto outcome = std::get<ConnectionChangeOutcome>(std::move(classified));
  if (std::holds_alternative<Applied>(outcome)) {
    std::lock_guard lock(state.session_mutex);
    state.session.app = std::move(payload);
  }
  return outcome;
}

void finish_failed_preparation(uint64_t intent, const std::string& error) {
  (void)request({{"action", "preparation_failed"}, {"error", error}, {"intent", intent}});
}

void revert_country(AppState& state, uint64_t intent, const std::string& previous) {
  if (!intent_current(intent)) return;
  std::lock_guard lock(state.session_mutex);
  state.session.country_preference = previous;
  account::save_session(state.session);
}

}  // namespace qv::app::connection

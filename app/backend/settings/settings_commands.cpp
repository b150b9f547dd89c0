/*
 * Serves three settings commands. Reading the client settings may first run a due rule-pack update
 * over the shared HTTP client. It then copies the session fields under session_mutex and answers
 * with one JSON object. The update's outcome, success or failure, shows only in its "rulesUpdate"
 * field. Switching start at login writes or removes the autostart entry first, then records the
 * flag in the settings file, ignoring whether that save worked. The strategy-mode command ignores
 * its argument and pins the session to "selected".
 */
#include "app/backend/settings/settings_commands.h"

#include <filesystem>

#include "app/backend/account/session_file.h"
#include "app/backend/files/client_files.h"
#include "app/backend/files/client_settings.h"
#include "app/backend/rules/rule_pack_update.h"
#include "app/backend/settings/autostart.h"
#include "app/backend/updates/not_installed_notice.h"
#include "app/backend/updates/update_policy.h"

namespace qv::app::settings {

using nlohmann::json;

CommandResult get_client_settings(AppState &state) {
  ClientSettings settings = load_client_settings();
  bool start_on_boot = is_start_on_boot_enabled();  // the entry decides, not the stored value
  json rules_update = nullptr;
  // The update runs only when automatic updates are on and the stamp is due. It runs before the
  // session lock is taken, so the network request never happens while session_mutex is held.
  if (settings.auto_update_rules && rules::rules_update_due(settings.last_rules_update_at)) {
    auto outcome = rules::update_rules_package(state.http);
    // A failed update still lets the command succeed. Its message becomes the failed_update object
    // in the answer.
    rules_update = outcome.ok() ? outcome.value() : rules::failed_update(outcome.message());
    // The update stamps its time into "settings.json".
    settings = load_client_settings();
    start_on_boot = is_start_on_boot_enabled();
  }
  std::string route_mode, country;
  std::optional<std::string> email;
  {
    // Only copies are taken under the lock, and the answer is built after the lock is released.
    std::lock_guard lock(state.session_mutex);
    route_mode = state.session.route_mode.stored;
    country = state.session.country_preference.text();
    email = state.session.email;
  }
  json answer = {
      {"autoUpdateRules", settings.auto_update_rules},
      {"startOnBoot", start_on_boot},
      {"lastRulesUpdateAt", settings.last_rules_update_at ? json(*settings.last_rules_update_at) : json(nullptr)},
      {"routeMode", route_mode},
      {"countryPreference", country},
      {"strategyMode", "selected"},
      {"currentVersion", updates::kRunningVersion},
      {"lastLoginEmail", email.value_or("")},
      {"rulesUpdate", rules_update},
  };
  // Told at the start after an update that did not go in, once.
  if (auto notice = updates::take_not_installed_notice()) answer["updateNotInstalled"] = *notice;
  return data("客户端设置已读取", std::move(answer));
}

CommandResult set_start_on_boot(bool enabled) {
  auto path_or_error = autostart_entry_path();
  if (!path_or_error.ok()) return fail(path_or_error.message());
  const auto path = path_or_error.value();

  if (!enabled) {
    std::error_code error;
    // A missing entry is not an error, so switching off twice succeeds.
    if (std::filesystem::exists(path, error) && !std::filesystem::remove(path, error)) {
      return fail("移除开机启动配置失败：" + error.message());
    }
  } else {
    auto application = installed_application();
    if (!application) return fail("当前运行环境不是 .app，无法写入开机启动项");
    auto support = app_support_dir();
    if (!support.ok()) return fail(support.error);
    auto entry = autostart_entry(*application);
    if (!entry) return fail("写入开机启动配置失败：应用路径含有控制字符");
    if (std::string error = write_file_atomically(path, *entry, 0644); !error.empty()) {
      return fail("写入开机启动配置失败：" + error);
    }
  }

  ClientSettings settings = load_client_settings();
  settings.start_on_boot = enabled;
  (void)save_client_settings(settings);  // the entry is what counts; a failed save is ignored
  return data(enabled ? "开机后台守护运行已开启" : "开机后台守护运行已关闭", json{{"startOnBoot", enabled}});
}

// The mode argument is unnamed and unused. Every call stores "selected" and saves the session
// while still holding the lock.
CommandResult set_strategy_mode(AppState &state, const std::string &) {
  {
    std::lock_guard lock(state.session_mutex);
    state.session.strategy_mode = "selected";
    account::save_session(state.session);
  }
  return data("已固定使用当前选择线路", json{{"strategyMode", "selected"}});
}

}  // namespace qv::app::settings

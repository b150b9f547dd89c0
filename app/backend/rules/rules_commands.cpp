/*
 * Bridge commands over the rule pack update. One runs an update and wraps its result; the other
 * saves the automatic-update switch and, when it is turned on, runs an update at once.
 */
#include "app/backend/rules/rules_commands.h"

#include "app/backend/files/client_settings.h"
#include "app/backend/rules/rule_pack_update.h"

namespace qv::app::rules {

using nlohmann::json;

CommandResult update_rule_package(AppState& state) {
  auto outcome = update_rules_package(state.http);
  if (!outcome.ok()) return fail(outcome.message());
  return data("规则包已更新", std::move(outcome.value()));
}

CommandResult set_auto_update_rules(AppState& state, bool enabled) {
  ClientSettings settings = load_client_settings();
  settings.auto_update_rules = enabled;
  // Settings are saved first, so a save error ends the command before any download.
  if (std::string error = save_client_settings(settings); !error.empty()) return CommandError{error};

  json rules_update = nullptr;
  if (enabled) {
    auto outcome = update_rules_package(state.http);
    // A failed update does not fail the command; the failure is embedded in the answer as
    // rulesUpdate.
    rules_update = outcome.ok() ? outcome.value() : failed_update(outcome.message());
  }
  // Read again after the update, which may have written a new stamp, so the answer shows what is
  // stored now.
  ClientSettings stored = load_client_settings();
  json last = stored.last_rules_update_at ? json(*stored.last_rules_update_at) : json(nullptr);
  return data(enabled ? "自动更新规则包已开启" : "自动更新规则包已关闭",
              json{{"autoUpdateRules", enabled}, {"lastRulesUpdateAt", last}, {"rulesUpdate", rules_update}});
}

}  // namespace qv::app::rules

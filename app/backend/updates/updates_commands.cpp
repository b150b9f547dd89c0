/*
 * Each command takes the policy current at call time, so a test's replacement applies to the next
 * check or install.
 */
#include "app/backend/updates/updates_commands.h"

#include "app/backend/updates/update_check.h"
#include "app/backend/updates/update_install.h"
#include "app/backend/updates/update_policy.h"

namespace qv::app::updates {

CommandResult check_update(AppState &state) { return run_update_check(state, current_update_policy()); }

CommandResult install_update(AppState &state, AppHandle &app) {
  return run_update_install(state, app, current_update_policy());
}

}  // namespace qv::app::updates

// The update check: reads the service's manifest and tells the page the
// running and latest versions, whether an installable update exists, whether
// it is forced, and the manifest itself.
#pragma once

#include "app/backend/bridge/bridge_response.h"
#include "app/backend/state/app_state.h"
#include "app/backend/updates/update_policy.h"

namespace qv::app::updates {

BridgeResponse run_update_check(AppState &state, const UpdatePolicy &policy);

}  // namespace qv::app::updates

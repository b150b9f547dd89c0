#pragma once
// Applying a new configuration to a running connection: "update_connection"
// first; when the daemon needs a restart, the controller's preparation and a
// background "configure" that may put the previous exit country back when it
// fails. Everything here runs on the application's loop; the payload fetch
// and the session's file go to the blocking pool.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/tunnel_configuration.h"
#include "app/backend/daemon/answer.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"
#include "helper/protocol/request.h"
#include "helper/protocol/update_outcome.h"

namespace qv::app::connection {

struct NotRunning {};
struct Applied {
  helper::UpdateReport report;
};
struct Cancelled {};
struct Reconfiguring {};
struct Failed {
  std::string code;
  std::string message;
};
struct Unavailable {
  std::string message;
};
using ConnectionChangeOutcome = std::variant<NotRunning, Applied, Cancelled, Reconfiguring, Failed, Unavailable>;
struct RestartRequired {};

std::variant<ConnectionChangeOutcome, RestartRequired> classify_update_reply(bool current,
                                                                            const daemon::Answer& answer);

// The guard is shared so that the background reconfiguration can take it over;
// the caller releases it when this returns anything but Reconfiguring.
boost::asio::awaitable<ConnectionChangeOutcome> apply_live_change(AppHandle& app, AppState& state, std::string token,
                                                                  UserWishes wishes, helper::Intent intent,
                                                                  std::shared_ptr<ConfigurationGuard> guard,
                                                                  std::optional<helper::CountryCode> previous_country);

// Tells the controller that the preparation failed with `error`; the answer is ignored.
boost::asio::awaitable<void> finish_failed_preparation(helper::Intent intent, std::string error);

// Puts `previous` back as the exit country while `intent` is still the newest.
boost::asio::awaitable<void> revert_country(AppState& state, helper::Intent intent, helper::CountryCode previous);

}  // namespace qv::app::connection

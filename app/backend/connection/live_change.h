#pragma once
// Applying a new configuration to a running connection: "update_connection"
// first; when the daemon needs a restart, "prepare" and a background
// "configure" that may put the previous exit country back when it fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/helper_link.h"
#include "app/backend/connection/tunnel_configuration.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"

namespace qv::app::connection {

struct NotRunning {};
struct Applied {
  nlohmann::json reply;  // without "updateConnection"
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

std::variant<ConnectionChangeOutcome, RestartRequired> classify_update_reply(bool current, const HelperResult& result);

// The guard is shared so that the background reconfiguration can take it over;
// the caller releases it when this returns anything but Reconfiguring.
// `fetched` carries a payload already fetched by the caller (none: fetched here).
ConnectionChangeOutcome apply_live_change(AppHandle& app, AppState& state, const std::string& token,
                                          const UserWishes& wishes, uint64_t intent, std::shared_ptr<ConfigurationGuard> guard,
                                          std::optional<helper::CountryCode> previous_country);

// Sends "preparation_failed" with the error; the result is ignored.
void finish_failed_preparation(uint64_t intent, const std::string& error);

// Puts `previous` back as the exit country while `intent` is still the newest.
void revert_country(AppState& state, uint64_t intent, const helper::CountryCode& previous);

}  // namespace qv::app::connection

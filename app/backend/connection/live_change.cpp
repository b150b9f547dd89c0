/*
 * Applies a new configuration to a running tunnel. A fresh account payload is fetched and turned
 * into a configuration on the worker pool, then sent as "update_connection", and the reply is
 * classified. When a restart is needed, the controller's preparation is begun and a background
 * configure task takes over the payload, the intent and the shared guard. Each step re-checks the
 * intent and gives up once a newer change exists.
 */
#include "app/backend/connection/live_change.h"

#include "app/backend/account/app_payload.h"
#include "app/backend/account/session_file.h"
#include "app/backend/daemon/intents.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/tasks/awaiting.h"
#include "app/backend/tasks/background.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
namespace command = daemon::command;

// The fresh payload and the configuration made from it.
struct NewConfiguration {
  json payload;
  helper::Configuration configuration;
};

// Stores the payload only when configure succeeds while its intent is still the newest. Otherwise
// it may put the previous country back, then reports the failed preparation. The guard is released
// on both paths.
boost::asio::awaitable<void> configure_task(AppState& state, NewConfiguration change, helper::Intent intent,
                                            std::optional<helper::CountryCode> previous_country, std::string token,
                                            std::shared_ptr<ConfigurationGuard> guard) {
  daemon::Command configure = command::Configure{std::move(change.configuration)};  // named: see tasks/awaiting.h
  auto configured = daemon::checked(co_await daemon::ask(std::move(configure), intent));
  std::string failure;
  if (!configured.ok()) {
    failure = configured.message();
  } else if (daemon::intent_current(intent)) {
    std::lock_guard lock(state.session_mutex);
    state.session.app = std::move(change.payload);
    guard->release();
    co_return;
  } else {
    failure = "本次连接操作已取消";
  }
  if (previous_country) {
    bool same_user = false;
    {
      std::lock_guard lock(state.session_mutex);
      // The country is put back only if the same token is still signed in, so a sign-out or
      // another sign-in meanwhile keeps its own session.
      same_user = state.session.session_token && *state.session.session_token == token;
    }
    if (same_user) co_await revert_country(state, intent, *previous_country);
  }
  // The preparation is reported failed whether or not the country was put back.
  co_await finish_failed_preparation(intent, failure);
  guard->release();
}

}  // namespace

std::variant<ConnectionChangeOutcome, RestartRequired> classify_update_reply(bool current,
                                                                            const daemon::Answer& answer) {
  // Staleness is checked first, so a superseded change counts as Cancelled whatever the daemon
  // answered.
  if (!current) return Cancelled{};
  if (const auto* failure = std::get_if<daemon::Failure>(&answer)) return Unavailable{failure->text};
  const helper::DaemonReply& reply = std::get<helper::DaemonReply>(answer);
  if (const auto& update = reply.update) {
    if (update->applied) return Applied{*update};
    // An unapplied update without a code counts as internal_error.
    if (!update->code) return Failed{"internal_error", update->message};
    const std::string& code = *update->code;
    if (code == "cancelled" || code == "superseded") return Cancelled{};
    if (code == "not_running" || code == "invalid_handle" || code == "runtime_stopping") return NotRunning{};
    if (code == "restart_required") return RestartRequired{};
    return Failed{code, update->message};
  }
  // An older daemon that does not know the live change.
  if (reply.envelope.from_handler && reply.envelope.refused()) return RestartRequired{};
  // When the envelope carries no error, the fixed fallback text is used.
  return Unavailable{reply.envelope.error.value_or("系统 VPN 未返回更新结果")};
}

boost::asio::awaitable<ConnectionChangeOutcome> apply_live_change(AppHandle&, AppState& state, std::string token,
                                                                  UserWishes wishes, helper::Intent intent,
                                                                  std::shared_ptr<ConfigurationGuard> guard,
                                                                  std::optional<helper::CountryCode> previous_country) {
  // The lambda captures by reference, which holds because the coroutine awaits it before those
  // locals end.
  auto made = co_await on_workers([&state, &token, &wishes]() -> std::variant<Failed, NewConfiguration> {
    auto fetched = account::fetch_app_payload_checked(state.http, token);
    // Only the log reads this message: the service's own words stay out of it.
    if (auto* e = std::get_if<account::AppPayloadError>(&fetched)) return Failed{"config_unavailable", e->log_text};
    json payload = std::move(std::get<json>(fetched));
    auto configuration = connection_configuration(payload, wishes);
    if (!configuration) return Failed{"invalid_configuration", configuration.message()};
    return NewConfiguration{std::move(payload), std::move(configuration.value())};
  });
  // A fetch or configuration failure returns before anything reaches the daemon; the caller still
  // holds the guard and releases it.
  if (auto* failed = std::get_if<Failed>(&made)) co_return std::move(*failed);
  NewConfiguration change = std::move(std::get<NewConfiguration>(made));

  daemon::Command update = command::UpdateConnection{change.configuration};  // named: see tasks/awaiting.h
  const daemon::Answer answer = co_await daemon::ask(std::move(update), intent);
  // The intent is checked after the answer arrives, so a change made while the update was in
  // flight turns this one into Cancelled.
  auto classified = classify_update_reply(daemon::intent_current(intent), answer);

  if (std::holds_alternative<RestartRequired>(classified)) {
    auto prepared = daemon::checked(co_await daemon::ask(command::BeginPreparation{}, intent));
    if (!prepared.ok()) co_return Failed{"reconfigure_failed", prepared.message()};
    // Superseded during the preparation: Cancelled, so the caller releases the guard.
    if (!daemon::intent_current(intent)) co_return Cancelled{};
    // The guard moves into the task, and Reconfiguring tells the caller not to release it.
    spawn_background(configure_task(state, std::move(change), intent, std::move(previous_country), std::move(token),
                                    std::move(guard)));
    co_return Reconfiguring{};
  }

  auto outcome = std::get<ConnectionChangeOutcome>(std::move(classified));
  // Only an applied change stores the new payload; every other outcome leaves the session's copy
  // as it was.
  if (std::holds_alternative<Applied>(outcome)) {
    std::lock_guard lock(state.session_mutex);
    state.session.app = std::move(change.payload);
  }
  co_return outcome;
}

// The daemon's answer is discarded.
boost::asio::awaitable<void> finish_failed_preparation(helper::Intent intent, std::string error) {
  daemon::Command failed = command::PreparationFailed{std::move(error)};  // named: see tasks/awaiting.h
  (void)co_await daemon::ask(std::move(failed), intent);
}

boost::asio::awaitable<void> revert_country(AppState& state, helper::Intent intent, helper::CountryCode previous) {
  // Skipped once a newer intent exists, so that change's country stays.
  if (!daemon::intent_current(intent)) co_return;
  co_await on_workers([&state, &previous] {
    std::lock_guard lock(state.session_mutex);
    state.session.country_preference = previous;
    account::save_session(state.session);
  });
}

}  // namespace qv::app::connection

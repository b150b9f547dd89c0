/*
 * Sets the exit country. The page's text is parsed, a switch ticket is taken and the switch slot
 * awaited, and the daemon's status is read. The new country is saved in the session and, while a
 * tunnel is up, applied through the live change. The saved country is put back on a failed or
 * unconfirmed change, and the page's answer is built from the outcome. The configuration guard is
 * released here except when a background reconfiguration has taken it over.
 */
#include "app/backend/connection/country.h"

#include "app/backend/account/session_file.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/daemon/intents.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/files/client_files.h"
#include "app/backend/tasks/awaiting.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;

// An empty request is the fastest mode, with no country chosen.
std::string switched_message(const std::string& requested) {
  return requested.empty() ? "已切换至极速模式" : "已切换国家和地区";
}

// These codes mean the new region could not be reached and get their own message; any other
// failure code gets the generic one.
bool unreachable_code(const std::string& code) {
  return code == "update_timed_out" || code == "exit_country_mismatch" || code == "connection_failed";
}

}  // namespace

// For Failed and Unavailable the answer reports the previous country as the preference, since the
// saved country has been put back by then.
BridgeResponse region_response(const ConnectionChangeOutcome& outcome, const helper::CountryCode& wanted,
                               const helper::CountryCode& before) {
  const std::string& requested = wanted.text();
  const std::string& previous = before.text();
  const bool fastest = requested.empty();
  // With no running tunnel the country is only saved and takes effect on the next connect.
  if (std::holds_alternative<NotRunning>(outcome)) {
    return answer_data(true, fastest ? "已切换至极速模式" : "已切换国家和地区，下次连接生效",
                  {{"countryPreference", requested}, {"connected", false}, {"connecting", false}, {"exitCountryCode", ""}});
  }
  if (auto* applied = std::get_if<Applied>(&outcome)) {
    return answer_data(true, switched_message(requested),
                  {{"countryPreference", requested},
                   {"connected", true},
                   {"connecting", false},
                   {"exitCountryCode", applied->report.exit_country_code},
                   {"activeCandidateId", applied->report.active_candidate_id}});
  }
  // A cancelled change answers with the preference alone and leaves the connection fields to
  // whichever change superseded it.
  if (std::holds_alternative<Cancelled>(outcome)) {
    return answer_data(true, switched_message(requested), {{"countryPreference", requested}});
  }
  // connecting is true because the background configure is still running.
  if (std::holds_alternative<Reconfiguring>(outcome)) {
    return answer_data(true, switched_message(requested),
                  {{"countryPreference", requested}, {"connected", false}, {"connecting", true}, {"exitCountryCode", ""}});
  }
  if (auto* failed = std::get_if<Failed>(&outcome)) {
    if (unreachable_code(failed->code)) {
      return answer_data(false, "该地区暂时连不上，仍在使用原来的线路", {{"countryPreference", previous}, {"connected", true}});
    }
    if (!failed->message.empty()) append_client_log("region switch not applied: " + failed->message);
    return answer_data(false, "地区切换没有生效，仍在使用原来的线路", {{"countryPreference", previous}, {"connected", true}});
  }
  // The five other alternatives have been handled above, so only Unavailable remains here.
  const auto& unavailable = std::get<Unavailable>(outcome);
  append_client_log("region switch unconfirmed: " + unavailable.message);
  return answer_data(false, "地区切换结果暂未确认，当前连接未中断", {{"countryPreference", previous}});
}

boost::asio::awaitable<CommandResult> set_country_preference(AppState& state, AppHandle& app,
                                                             std::optional<std::string> country_code) {
  // The page's one country reading: the session's rule.
  const std::optional<helper::CountryCode> country = account::country_from_user_text(country_code.value_or(""));
  if (!country) co_return CommandError{"国家或地区代码无效"};
  const std::string requested = country->text();

  // fetch_add returns the old value, so the ticket is the new one: a counter at 4 gives ticket 5
  // and becomes 5.
  const uint64_t ticket = latest_switch().fetch_add(1) + 1;
  SlotWait wait = co_await acquire_switch_slot(ticket);
  if (!wait.error.empty()) co_return CommandError{wait.error};
  // A guard-less wait without an error answers success with nothing changed, the case where this
  // request does not go on to save or apply anything.
  if (!wait.guard) co_return answer_data(true, switched_message(requested), {{"countryPreference", requested}});
  auto guard = std::make_shared<ConfigurationGuard>(std::move(*wait.guard));

  auto status = daemon::checked(co_await daemon::ask(daemon::command::Status{}));
  if (!status.ok()) co_return CommandError{status.message()};
  // A change while a connect is in progress is refused rather than raced.
  if (status.value().state.connecting) co_return fail("正在连接，请稍后切换地区");

  std::optional<std::string> token;
  UserWishes wishes;
  helper::CountryCode previous;
  {
    std::lock_guard lock(state.session_mutex);
    token = state.session.session_token;
    wishes = wishes_of(state.session);
    previous = state.session.country_preference;
  }
  wishes.country = *country;
  // An unchanged country returns before any intent is taken or anything is saved.
  if (previous == *country) co_return data("国家和地区未变化", json{{"countryPreference", requested}});

  // The intent is taken before saving, so revert_country can later tell whether a newer change has
  // come since.
  const helper::Intent intent = daemon::next_intent();
  const bool connected = status.value().state.connected;
  // Saving also clears the selected line.
  co_await on_workers([&state, &country] {
    std::lock_guard lock(state.session_mutex);
    state.session.country_preference = *country;
    state.session.selected_line_id.reset();
    account::save_session(state.session);
  });

  ConnectionChangeOutcome outcome = NotRunning{};
  // A running tunnel without a token is a failure, which puts the previous country back below.
  if (connected && !token) {
    outcome = Failed{"not_signed_in", "尚未登录"};
  } else if (connected) {
    outcome = co_await apply_live_change(app, state, *token, wishes, intent, guard, previous);
  }
  // revert_country itself does nothing once a newer intent exists, so a later change's country is
  // not overwritten.
  if (std::holds_alternative<Failed>(outcome) || std::holds_alternative<Unavailable>(outcome)) {
    co_await revert_country(state, intent, previous);
  }
  // On Reconfiguring the background configure task releases the guard when it ends.
  if (!std::holds_alternative<Reconfiguring>(outcome)) guard->release();
  co_return region_response(outcome, *country, previous);
}

}  // namespace qv::app::connection

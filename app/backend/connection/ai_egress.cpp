/*
 * Saves the AI-service exit country and reports how a running tunnel took the change.
 * set_ai_egress holds the configuration slot throughout, refuses while a connection is being made,
 * and checks the country code and the session. It then posts the country on the worker threads and
 * records the returned aiEgress. If its intent is still current and the tunnel is connected, it
 * runs the live change with a fresh snapshot of the session's wishes. ai_egress_response turns the
 * outcome into the page's answer. The slot is released here unless the outcome is Reconfiguring.
 */
#include "app/backend/connection/ai_egress.h"

#include "app/backend/account/account_commands.h"
#include "app/backend/account/config_envelope.h"
#include "app/backend/account/session_file.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/daemon/intents.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/files/client_files.h"
#include "app/backend/files/text.h"
#include "app/backend/http/service_headers.h"
#include "app/backend/lines/display.h"
#include "app/backend/tasks/awaiting.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
namespace command = daemon::command;

// These failure codes mean the new line could not be reached; any other Failed code is reported as
// the configuration not taking effect.
bool unreachable_code(const std::string& code) {
  return code == "update_timed_out" || code == "exit_country_mismatch" || code == "connection_failed";
}

// The saved reply, or the answer that ends the command.
struct Saved {
  std::optional<json> reply;
  std::optional<BridgeResponse> answer;
};

Saved save_with_service(AppState& state, const std::string& token, const std::string& code) {
  // One idempotency key serves both attempts, so the service can recognise the retry as the same
  // request.
  const std::string key = account::new_idempotency_key("macos");
  std::string last_failure;
  // Only transport failures, 5xx statuses and unparseable success bodies are retried, and only the
  // last of these is logged.
  for (int attempt = 0; attempt < 2; ++attempt) {
    http::Request request;
    request.method = "POST";
    request.path = "/api/app/ai-egress";
    request.overall_timeout = std::chrono::seconds(25);
    request.headers = {http::authorization_header(token), http::platform_header(), http::app_token_header(),
                       http::app_version_header(), http::idempotency_key_header(key)};
    auto binding = account::prepare_app_config_request(request);
    // A failed binding ends the command at once, without a retry.
    if (!binding.value) return {std::nullopt, answer(false, binding.error)};
    request.json_body = json{{"countryCode", code}}.dump();

    auto exchange = state.http.send(request);
    if (!exchange.response) {
      last_failure = exchange.failure_for_log;
      continue;
    }
    const http::Response& response = *exchange.response;
    if (response.status >= 500 && response.status <= 599) {
      last_failure = server_error_text(response.status);
      continue;
    }
    if (response.success()) {
      // The parser's own message quotes the answer's bytes: the log names
      // only what failed and where.
      try {
        return {json::parse(response.body_text), std::nullopt};
      } catch (const json::parse_error& e) {
        last_failure = "the answer is not JSON (byte " + std::to_string(e.byte) + ")";
        continue;
      } catch (const json::exception&) {
        last_failure = "the answer is not JSON";
        continue;
      }
    }
    // Any other status, such as a 4xx refusal, is final and is not retried.
    return {std::nullopt, answer(false, http::parse_error(response.body, "AI 线路切换失败"))};
  }
  append_client_log("AI line save unconfirmed: " + last_failure);
  // Both attempts ended without a definite answer, so the save may or may not have happened; the
  // page is told it is unconfirmed.
  return {std::nullopt, answer(false, "AI 线路切换结果未确认，请稍后刷新查看")};
}

}  // namespace

std::string server_error_text(long status) {
  // Phrases for the standard 5xx codes. 509, or any status outside the table such as 599, gives
  // just "HTTP 599".
  static const std::pair<long, const char*> phrases[] = {
      {500, "Internal Server Error"}, {501, "Not Implemented"},     {502, "Bad Gateway"},
      {503, "Service Unavailable"},   {504, "Gateway Timeout"},     {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"},          {511, "Network Authentication Required"}};
  std::string text = "HTTP " + std::to_string(status);
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return text + " " + phrase;
  }
  return text;
}

// The saved value goes back with every outcome. Success is true for NotRunning, Applied, Cancelled
// and Reconfiguring and false otherwise, because the preference is already stored by this point.
BridgeResponse ai_egress_response(const ConnectionChangeOutcome& outcome, json value) {
  if (std::holds_alternative<NotRunning>(outcome)) return answer_data(true, "AI 线路偏好已保存，下次连接生效", value);
  if (std::holds_alternative<Applied>(outcome)) return answer_data(true, "AI 线路已更新", value);
  if (std::holds_alternative<Cancelled>(outcome)) return answer_data(true, "AI 线路偏好已保存", value);
  if (std::holds_alternative<Reconfiguring>(outcome)) return answer_data(true, "AI 线路偏好已保存，正在应用", value);
  if (auto* failed = std::get_if<Failed>(&outcome)) {
    if (unreachable_code(failed->code)) {
      return answer_data(false, "AI 线路已保存，但新线路暂时连不上，当前仍在用原线路", value);
    }
    // The failure message is only logged; the page gets fixed text.
    if (!failed->message.empty()) append_client_log("AI line update not applied: " + failed->message);
    return answer_data(false, "AI 线路已保存，但新线路配置未能生效，当前仍在用原线路", value);
  }
  // std::get throws std::bad_variant_access unless the remaining outcome is Unavailable, so any
  // alternative not tested above needs its own branch.
  append_client_log("AI line update unconfirmed: " + std::get<Unavailable>(outcome).message);
  return answer_data(false, "AI 线路已保存，新线路是否生效暂未确认，当前连接未中断", value);
}

boost::asio::awaitable<CommandResult> set_ai_egress(AppState& state, AppHandle& app,
                                                    std::optional<std::string> country_code) {
  auto slot = co_await acquire_configuration_operation();
  if (!slot.ok()) co_return CommandError{slot.message()};
  auto guard = std::make_shared<ConfigurationGuard>(std::move(slot.value()));

  // Asked before anything is saved, so a change made while connecting is refused without
  // contacting the service.
  auto status = daemon::checked(co_await daemon::ask(command::Status{}));
  if (!status.ok()) co_return CommandError{status.message()};
  if (status.value().state.connecting) co_return fail("正在连接，请稍后切换 AI 地区");

  // The intent is drawn before the save; if a newer one is drawn meanwhile, intent_current fails
  // below and the outcome stays Cancelled.
  const helper::Intent intent = daemon::next_intent();
  // A missing code is checked as the empty string.
  const auto code = account::country_from_user_text(country_code.value_or(""));
  if (!code) co_return fail("国家或地区代码无效");
  const std::optional<std::string> token = state.session_token();
  if (!token) co_return fail("尚未登录");

  std::optional<json> ai_egress;
  // The blocking exchange runs on worker threads; the captures are references because the
  // coroutine waits for the lambda to finish.
  auto refused = co_await on_workers([&state, &token, &code, &ai_egress]() -> std::optional<BridgeResponse> {
    Saved saved = save_with_service(state, *token, code->text());
    if (saved.answer) return saved.answer;
    // A reply that is not an object, or has no aiEgress, leaves ai_egress empty; that empty value
    // is still remembered and is answered as null.
    if (saved.reply->is_object()) {
      if (auto it = saved.reply->find("aiEgress"); it != saved.reply->end()) ai_egress = *it;
    }
    lines::remember_ai_egress(state, ai_egress);
    return std::nullopt;
  });
  if (refused) co_return std::move(*refused);
  const json value = {{"aiEgress", ai_egress.value_or(json())}};

  ConnectionChangeOutcome outcome = Cancelled{};
  if (daemon::intent_current(intent)) {
    auto second = daemon::checked(co_await daemon::ask(command::Status{}));
    if (!second.ok()) {
      outcome = Unavailable{second.message()};
    } else if (!second.value().state.connected) {
      outcome = NotRunning{};
    } else {
      // Token and wishes are read together under the lock so the live change gets one consistent
      // snapshot; with no token the outcome stays Cancelled.
      std::optional<std::string> current_token;
      UserWishes wishes;
      {
        std::lock_guard lock(state.session_mutex);
        current_token = state.session.session_token;
        wishes = wishes_of(state.session);
      }
      if (current_token) {
        outcome = co_await apply_live_change(app, state, *current_token, wishes, intent, guard, std::nullopt);
      }
    }
  }
  // With Reconfiguring the guard is left held by the shared pointer passed to apply_live_change.
  if (!std::holds_alternative<Reconfiguring>(outcome)) guard->release();
  co_return ai_egress_response(outcome, value);
}

}  // namespace qv::app::connection

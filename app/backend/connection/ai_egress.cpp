#include "app/backend/connection/ai_egress.h"

#include "app/backend/account/account_commands.h"
#include "app/backend/account/config_envelope.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/helper_link.h"
#include "app/backend/files/client_files.h"
#include "app/backend/files/text.h"
#include "app/backend/http/service_headers.h"
#include "app/backend/lines/display.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;

// Trimmed and upper-cased with the ASCII rule; empty or two letters A to Z.
std::optional<std::string> normalized_ai_country(const std::string& argument) {
  std::string code = trim_unicode(argument);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (code.empty()) return code;
  if (code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z') return code;
  return std::nullopt;
}

bool unreachable_code(const std::string& code) {
  return code == "update_timed_out" || code == "exit_country_mismatch" || code == "connection_failed";
}

// The saved reply, or the answer that ends the command.
struct Saved {
  std::optional<json> reply;
  std::optional<BridgeResponse> answer;
};

Saved save_with_service(AppState& state, const std::string& token, const std::string& code) {
  const std::string key = account::new_idempotency_key("macos");
  std::string last_failure;
  for (int attempt = 0; attempt < 2; ++attempt) {
    http::Request request;
    request.method = "POST";
    request.path = "/api/app/ai-egress";
    request.overall_timeout = std::chrono::seconds(25);
    request.headers = {http::authorization_header(token), http::platform_header(), http::app_token_header(),
                       http::app_version_header(), http::idempotency_key_header(key)};
    auto binding = account::prepare_app_config_request(request);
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
    return {std::nullopt, answer(false, http::parse_error(response.body, "AI 线路切换失败"))};
  }
  append_client_log("AI line save unconfirmed: " + last_failure);
  return {std::nullopt, answer(false, "AI 线路切换结果未确认，请稍后刷新查看")};
}

}  // namespace

std::string server_error_text(long status) {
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

BridgeResponse ai_egress_response(const ConnectionChangeOutcome& outcome, json value) {
  if (std::holds_alternative<NotRunning>(outcome)) return answer_data(true, "AI 线路偏好已保存，下次连接生效", value);
  if (std::holds_alternative<Applied>(outcome)) return answer_data(true, "AI 线路已更新", value);
  if (std::holds_alternative<Cancelled>(outcome)) return answer_data(true, "AI 线路偏好已保存", value);
  if (std::holds_alternative<Reconfiguring>(outcome)) return answer_data(true, "AI 线路偏好已保存，正在应用", value);
  if (auto* failed = std::get_if<Failed>(&outcome)) {
    if (unreachable_code(failed->code)) {
      return answer_data(false, "AI 线路已保存，但新线路暂时连不上，当前仍在用原线路", value);
    }
    if (!failed->message.empty()) append_client_log("AI line update not applied: " + failed->message);
    return answer_data(false, "AI 线路已保存，但新线路配置未能生效，当前仍在用原线路", value);
  }
  append_client_log("AI line update unconfirmed: " + std::get<Unavailable>(outcome).message);
  return answer_data(false, "AI 线路已保存，新线路是否生效暂未确认，当前连接未中断", value);
}

CommandResult set_ai_egress_body(AppState& state, AppHandle& app, const std::string& country_code) {
  auto slot = acquire_configuration_operation();
  if (!slot.ok()) return CommandError{slot.message()};
  auto guard = std::make_shared<ConfigurationGuard>(std::move(slot.value()));

  auto status = request({{"action", "status"}});
  if (!status.ok()) return CommandError{status.message()};
  if (reply_flag(status.value(), "connecting")) return fail("正在连接，请稍后切换 AI 地区");

  const uint64_t intent = next_intent();
  const auto code = normalized_ai_country(country_code);
  if (!code) return fail("国家或地区代码无效");
  const std::optional<std::string> token = state.session_token();
  if (!token) return fail("尚未登录");

  Saved saved = save_with_service(state, *token, *code);
  if (saved.answer) return *saved.answer;
  std::optional<json> ai_egress;
  if (saved.reply->is_object()) {
    if (auto it = saved.reply->find("aiEgress"); it != saved.reply->end()) ai_egress = *it;
  }
  lines::remember_ai_egress(state, ai_egress);
  const json value = {{"aiEgress", ai_egress.value_or(json())}};

  ConnectionChangeOutcome outcome = Cancelled{};
  if (intent_current(intent)) {
    auto second = request({{"action", "status"}});
    if (!second.ok()) {
      outcome = Unavailable{second.message()};
    } else if (!reply_flag(second.value(), "connected")) {
      outcome = NotRunning{};
    } else {
      std::optional<std::string> current_token;
      std::string country, route_mode;
      {
        std::lock_guard lock(state.session_mutex);
        current_token = state.session.session_token;
        country = state.session.country_preference;
        route_mode = state.session.route_mode;
      }
      if (current_token) {
        outcome = apply_live_change(app, state, *current_token, country, route_mode, intent, guard, std::nullopt);
      }
    }
  }
  if (!std::holds_alternative<Reconfiguring>(outcome)) guard->release();
  return ai_egress_response(outcome, value);
}

}  // namespace qv::app::connection

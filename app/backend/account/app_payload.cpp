/*
 * Fetches the signed-in account's payload from /api/app/me with a bearer token and device-bound
 * headers, opening its sealed connection with the binding made for that request.
 * fetch_app_payload_checked keeps binding, transport and refusal failures apart, marks a 401 as
 * rejected and builds a log text free of the service's words. fetch_app_payload reduces that
 * result to a Result carrying only the message. app_payload_for_display hands a payload to the
 * state's display hook, or strips its connection when no hook is set.
 */
#include "app/backend/account/app_payload.h"

#include "app/backend/account/config_envelope.h"
#include "app/backend/http/service_headers.h"

namespace qv::app::account {

namespace {
// Same text as the account commands use for transport failures, so both report them alike.
const std::string kTransportPrefix = "连接 PQS05 服务失败：";
constexpr const char* kRefused = "读取账户配置失败";
}  // namespace

std::variant<nlohmann::json, AppPayloadError> fetch_app_payload_checked(const http::ServiceClient& client,
                                                                        const std::string& token) {
  http::Request request;
  request.method = "GET";
  request.path = "/api/app/me";
  request.overall_timeout = std::chrono::seconds(25);
  request.headers = {http::authorization_header(token), http::platform_header(), http::app_token_header()};
  auto binding = prepare_app_config_request(request);
  // A binding failure is local, so the user message and the log text are the same.
  if (!binding.value) return AppPayloadError{binding.error, false, binding.error};
  const auto exchange = client.send(request);
  if (!exchange.response) {
    // The user sees transport_error; the log sees failure_for_log.
    return AppPayloadError{kTransportPrefix + exchange.transport_error, false,
                           kTransportPrefix + exchange.failure_for_log};
  }
  const auto& response = *exchange.response;
  if (response.success()) {
    auto opened = unwrap_app_config_response(response.body, *binding.value);
    if (!opened.value) return AppPayloadError{opened.error, false, opened.error};
    return std::move(*opened.value);
  }
  // The log text carries only the status, such as 'HTTP 503', never the body; rejected is true
  // only for 401.
  return AppPayloadError{http::parse_error(response.body, kRefused), response.status == 401,
                         std::string(kRefused) + ": HTTP " + std::to_string(response.status)};
}

quorvelin_core::Result<nlohmann::json> fetch_app_payload(const http::ServiceClient& client, const std::string& token) {
  using R = quorvelin_core::Result<nlohmann::json>;
  auto result = fetch_app_payload_checked(client, token);
  // rejected and log_text are dropped here; callers that need them use the checked form.
  if (auto* e = std::get_if<AppPayloadError>(&result)) return R::failure(e->message);
  return R::success(std::move(std::get<nlohmann::json>(result)));
}

nlohmann::json app_payload_for_display(AppState& state, const std::optional<std::string>& selected_line_id,
                                       const nlohmann::json& payload, bool force_latency_probe) {
  // When the hook is set, it alone decides what the page receives.
  if (state.prepare_for_display) return state.prepare_for_display(selected_line_id, payload, force_latency_probe);
  // Without the display preparation the page gets no endpoint secrets at all.
  nlohmann::json copy = payload;
  if (copy.is_object()) copy.erase("connection");
  return copy;
}

}  // namespace qv::app::account

/*
 * Implements the account commands the bridge calls. Each command builds an http::Request with
 * fixed headers, and most add device-bound configuration headers through
 * prepare_app_config_request before sending through state.http. Transport failures and refusals
 * become BridgeResponse failures. Successful sign-in, registration and password-reset confirmation
 * open the sealed reply with the binding from that same request, then adopt_account writes token,
 * email, app and line selection into state.session under session_mutex and saves it. Order status
 * refreshes the stored app the same way, and every app shown to the page passes through
 * app_payload_for_display. Logout stops the tunnel before sign_out clears the session and its
 * file.
 */
#include "app/backend/account/account_commands.h"

#include <openssl/rand.h>

#include "app/backend/account/app_payload.h"
#include "app/backend/account/base64.h"
#include "app/backend/account/config_envelope.h"
#include "app/backend/account/session_file.h"
#include "app/backend/bridge/strict_json.h"
#include "app/backend/files/client_files.h"
#include "app/backend/files/text.h"
#include "app/backend/http/service_headers.h"
#include "app/backend/tasks/awaiting.h"
#include "app/core/line_selection.h"
#include "kit/unicode_space.h"

namespace qv::app::account {
namespace {

using json = nlohmann::json;
// Returned by commands that need a bearer token when state.session_token() has none.
constexpr const char* kNotSignedIn = "尚未登录";
// Prefix for transport failures and for a sessionToken of the wrong type; the failure text is
// appended after it.
constexpr const char* kServiceUnreachable = "连接 PQS05 服务失败：";

// Sends `request`; a transport failure answers `prefix` + the client's text,
// a refusal parse_error(body, refusal_default). On success returns the response.
struct Sent {
  // send sets exactly one of these two: response when the exchange succeeded, failure otherwise.
  std::optional<http::Response> response;
  std::optional<BridgeResponse> failure;
};
Sent send(AppState& state, const http::Request& request, const std::string& prefix,
          const std::string& refusal_default) {
  auto exchange = state.http.send(request);
  // No response at all: the user sees the client's transport_error after the caller's prefix.
  if (!exchange.response) return {std::nullopt, BridgeResponse::fail(prefix + exchange.transport_error)};
  if (!exchange.response->success()) {
    return {std::nullopt, BridgeResponse::fail(http::parse_error(exchange.response->body, refusal_default))};
  }
  return {std::move(exchange.response), std::nullopt};
}

// Takes a signed-in account into the session and saves it; returns the new selection.
std::optional<std::string> adopt_account(AppState& state, const std::string& token, const std::string& email,
                                         const json& app) {
  // Held across the whole update and the save, so readers taking the same mutex never see a
  // half-adopted account and the saved file matches memory.
  std::lock_guard lock(state.session_mutex);
  ClientSession& s = state.session;
  // An empty token clears the stored one instead of keeping a token from an earlier account.
  if (!token.empty()) s.session_token = token;
  else s.session_token.reset();
  s.email = email;
  // The earlier selection survives only if valid_usable_line_id accepts it against the new app
  // passed in, which is why this runs before s.app is replaced.
  s.selected_line_id = quorvelin_core::selection::valid_usable_line_id(app, s.selected_line_id);
  s.app = app;
  // Defaults are filled only when empty, so an earlier choice survives signing in again.
  if (s.route_mode.stored.empty()) s.route_mode.stored = "rule";
  if (s.strategy_mode.empty()) s.strategy_mode = "selected";
  save_session(s);
  // Read while still under the lock, so the caller gets the value that was just saved.
  return s.selected_line_id;
}

// "sessionToken" (the empty text when absent or null) and "app" (an empty
// object when absent). A token of another type is an answer that cannot be
// used: `failure` names it, and nothing of the answer may be stored.
struct SignedInAccount {
  std::string token;
  json app = json::object();
  std::string failure;
};
SignedInAccount token_and_app(const json& opened) {
  SignedInAccount out;
  // A non-object reply yields an empty token, an empty app object and no failure.
  if (!opened.is_object()) return out;
  if (auto it = opened.find("sessionToken"); it != opened.end() && !it->is_null()) {
    if (!it->is_string()) {
      out.failure = std::string(kServiceUnreachable) + "sessionToken: " + invalid_type(*it, "a string");
      return out;
    }
    out.token = it->get<std::string>();
  }
  // Copied as it is, of any type including null; only the token's type is checked.
  if (auto it = opened.find("app"); it != opened.end()) out.app = *it;
  return out;
}

// The code a test service may echo is for development builds only.
json without_debug_code(json body) {
#ifndef QV_SHOW_DEBUG_CODES
  // Unless QV_SHOW_DEBUG_CODES is defined, the key is removed before the body reaches the page.
  if (body.is_object()) body.erase("debugCode");
#endif
  return body;
}

// One path segment: everything but letters, digits, "-", "_" and "~" is
// percent-encoded, "." included, so no id can climb out of its segment.
std::string path_segment(std::string_view id) { return percent_encode(id, "-_~"); }

http::Request post_json(std::string path, const json& body) {
  http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  // Compact output (indent -1); with error_handler_t::replace, invalid UTF-8 in a string is
  // replaced instead of making dump throw.
  r.json_body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

// Register and password-reset confirmation: one request, then the account adopted.
CommandResult sign_up_like(AppState& state, const std::string& path, const json& body, const std::string& email,
                           const std::string& refusal_default, const std::string& success) {
  http::Request request = post_json(path, body);
  request.headers = {http::platform_header(), http::app_token_header()};
  // Must follow the header assignment, because it appends the device headers to request.headers;
  // the binding it returns is the only one that can open this reply.
  auto binding = prepare_app_config_request(request);
  if (!binding.value) return BridgeResponse::fail(binding.error);
  auto sent = send(state, request, kServiceUnreachable, refusal_default);
  if (sent.failure) return *sent.failure;
  // Opened with this request's binding, since the envelope must carry this request's key id and
  // nonce.
  auto opened = unwrap_app_config_response(sent.response->body, *binding.value);
  if (!opened.value) return BridgeResponse::fail(opened.error);
  auto [token, app, failure] = token_and_app(*opened.value);
  // Checked before adopt_account, so nothing of an unusable answer is stored.
  if (!failure.empty()) return BridgeResponse::fail(failure);
  const auto selected = adopt_account(state, token, email, app);
  // false: no forced latency probe for the display copy.
  return answer(true, success, app_payload_for_display(state, selected, app, false), std::nullopt);
}

CommandResult request_code(AppState& state, const PasswordResetRequest& payload, const std::string& path,
                           bool fixed_headers) {
  // Trimming Unicode white space makes an all-space email count as empty.
  const std::string email(qc::kit::trim_unicode_space(payload.email));
  if (email.empty()) return BridgeResponse::fail("请输入注册邮箱");
  http::Request request = post_json(path, json{{"email", email}});
  // Only the register-code request carries the fixed headers, and neither request is device-bound,
  // so the reply body is passed on without unwrapping.
  if (fixed_headers) request.headers = {http::platform_header(), http::app_token_header()};
  auto sent = send(state, request, kServiceUnreachable, "发送验证码失败");
  if (sent.failure) return *sent.failure;
  return data("验证码已发送，请查看邮箱", without_debug_code(sent.response->body));
}

}  // namespace

std::string new_idempotency_key(std::string_view prefix) {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  // Base64url keeps '+', '/' and '=' out of the key, so it goes into a header as it is.
  return std::string(prefix) + "-" +
         base64url_encode_unpadded(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

CommandResult login(AppState& state, const LoginRequest& payload) {
  const std::string email(qc::kit::trim_unicode_space(payload.email));
  const std::string code(qc::kit::trim_unicode_space(payload.code));
  const std::string retry_token(qc::kit::trim_unicode_space(payload.device_limit_retry_token));
  // An email plus any one of password, code or retry token passes; for example, an email with only
  // a retry token is accepted.
  if (email.empty() || (payload.password.empty() && code.empty() && retry_token.empty())) {
    return BridgeResponse::fail("请输入邮箱和验证码");
  }
  append_client_log("login request started");
  json body = {{"email", email}};
  // A code wins: when both code and password are given, the password is not sent, and a
  // trial-offer token is sent only together with a code.
  if (!code.empty()) {
    body["code"] = code;
    const std::string trial(qc::kit::trim_unicode_space(payload.trial_offer_token));
    if (!trial.empty()) body["trialOfferToken"] = trial;
  } else if (!payload.password.empty()) {
    body["password"] = payload.password;
  }
  // The retry after a device-limit refusal: the token stands for the code
  // the service already accepted.
  if (!retry_token.empty()) body["deviceLimitRetryToken"] = retry_token;
  http::Request request = post_json("/api/app/login-or-register", body);
  request.headers = {http::platform_header(), http::app_token_header()};
  // Appends the device headers; the binding it returns is needed to open this reply.
  auto binding = prepare_app_config_request(request);
  if (!binding.value) {
    append_client_log("login config binding failed: " + binding.error);
    return BridgeResponse::fail(binding.error);
  }
  // 25 s bounds the whole exchange, the same limit as the /api/app/me fetch.
  request.overall_timeout = std::chrono::seconds(25);
  auto exchange = state.http.send(request);
  if (!exchange.response) {
    // failure_for_log goes only to the log and transport_error only to the user.
    append_client_log("login transport failed: " + exchange.failure_for_log);
    return BridgeResponse::fail(kServiceUnreachable + exchange.transport_error);
  }
  const auto& response = *exchange.response;
  // The status code alone: the reason phrase is the peer's own words.
  append_client_log("login response status=" + std::to_string(response.status));
  if (!response.success()) {
    // Looked up only on an object body; otherwise needs is end() and the check below fails.
    const auto needs = response.body.is_object() ? response.body.find("needsRegistration") : response.body.end();
    // Only a boolean true selects this answer, which carries a needsRegistration flag for the
    // page.
    if (response.body.is_object() && needs != response.body.end() && needs->is_boolean() && needs->get<bool>()) {
      return answer(false, http::parse_error(response.body, "该账号尚未注册"), std::nullopt,
                    json{{"needsRegistration", true}});
    }
    // Passed through so the page can show its device-limit panel.
    json limit_data = json::object();
    if (response.body.is_object()) {
      // Only these four keys are copied, and only those present; if none is present, no data is
      // attached.
      for (const char* key : {"deviceLimitExceeded", "limit", "used", "deviceLimitRetryToken"}) {
        if (auto it = response.body.find(key); it != response.body.end()) limit_data[key] = *it;
      }
    }
    return answer(false, http::parse_error(response.body, "登录失败"), std::nullopt,
                  limit_data.empty() ? std::nullopt : std::optional<json>(limit_data));
  }
  auto opened = unwrap_app_config_response(response.body, *binding.value);
  if (!opened.value) {
    append_client_log("login response unwrap failed: " + opened.error);
    return BridgeResponse::fail(opened.error);
  }
  // Rejected before adopt_account, so nothing of a reply with a non-string token is stored.
  auto [token, app, failure] = token_and_app(*opened.value);
  if (!failure.empty()) {
    append_client_log("login response unusable: sessionToken is not a string");
    return BridgeResponse::fail(failure);
  }
  const auto selected = adopt_account(state, token, email, app);
  append_client_log("login request completed");
  return answer(true, "登录成功", app_payload_for_display(state, selected, app, false), std::nullopt);
}

namespace {

// Sign-out once the tunnel is down: the service told, the session and its file gone.
CommandResult sign_out(AppState& state) {
  // Logout is posted only when a token exists; a binding failure skips the post, and local
  // sign-out goes ahead either way.
  if (const auto token = state.session_token()) {
    http::Request request = post_json("/api/app/logout", json::object());
    request.headers = {http::authorization_header(*token), http::platform_header(), http::app_token_header(),
                       http::app_version_header()};
    if (prepare_app_config_request(request).value) {
      state.http.send(request);  // the outcome changes nothing
    }
  }
  {
    std::lock_guard lock(state.session_mutex);
    // Replaced under the lock; the file is cleared after the lock is released.
    state.session = signed_out_session();
  }
  clear_session_file();
  return answer(true, "已退出登录", std::nullopt, std::nullopt);
}

}  // namespace

boost::asio::awaitable<CommandResult> logout(AppState& state) {
  // If stopping fails, the command returns the stopper's message and the session stays signed in.
  if (state.tunnel_stopper) {
    if (auto stopped = co_await state.tunnel_stopper->stop(); !stopped.ok()) co_return CommandError{stopped.message()};
  }
  // sign_out sends a request synchronously and touches the session file, so it is handed to
  // on_workers; state is captured by reference and must outlive the await.
  co_return co_await on_workers([&state] { return sign_out(state); });
}

CommandResult register_account(AppState& state, const RegisterRequest& payload) {
  const std::string email(qc::kit::trim_unicode_space(payload.email));
  const std::string code(qc::kit::trim_unicode_space(payload.code));
  // The password is checked but never trimmed, unlike email and code, so spaces in it are kept.
  if (email.empty() || payload.password.empty() || code.empty()) {
    return BridgeResponse::fail("请输入邮箱、密码和验证码");
  }
  // trialOfferToken is sent as the payload holds it, untrimmed and even when empty.
  const json body = {{"code", code}, {"email", email}, {"password", payload.password},
                     {"trialOfferToken", payload.trial_offer_token}};
  return sign_up_like(state, "/api/app/register", body, email, "注册失败", "注册成功");
}

CommandResult request_register_code(AppState& state, const PasswordResetRequest& payload) {
  return request_code(state, payload, "/api/app/register-code/request", true);
}

CommandResult request_password_reset(AppState& state, const PasswordResetRequest& payload) {
  return request_code(state, payload, "/api/app/password-reset/request", false);
}

CommandResult confirm_password_reset(AppState& state, const PasswordResetConfirmRequest& payload) {
  const std::string email(qc::kit::trim_unicode_space(payload.email));
  const std::string code(qc::kit::trim_unicode_space(payload.code));
  if (email.empty() || code.empty() || payload.new_password.empty()) {
    return BridgeResponse::fail("请输入邮箱、验证码和新密码");
  }
  const json body = {{"code", code}, {"email", email}, {"newPassword", payload.new_password}};
  // Runs through sign_up_like, so a successful reset also signs the user in with the returned
  // token.
  return sign_up_like(state, "/api/app/password-reset/confirm", body, email, "重置密码失败", "密码已重置");
}

// No bearer token: the catalogue is fetched whether or not anyone is signed in.
CommandResult catalog(AppState& state) {
  http::Request request;
  request.path = "/api/app/catalog";
  request.headers = {http::platform_header(), http::app_token_header()};
  auto binding = prepare_app_config_request(request);
  if (!binding.value) return BridgeResponse::fail(binding.error);
  auto sent = send(state, request, "读取节点列表失败：", "读取节点列表失败");
  if (sent.failure) return *sent.failure;
  // Used as it arrived: the catalogue is not opened.
  return data("节点列表已读取", app_payload_for_display(state, std::nullopt, sent.response->body, false));
}

CommandResult app_devices(AppState& state) {
  const auto token = state.session_token();
  if (!token) return BridgeResponse::fail(kNotSignedIn);
  http::Request request;
  request.path = "/api/app/devices";
  request.headers = {http::authorization_header(*token), http::platform_header(), http::app_token_header(),
                     http::app_version_header()};
  auto binding = prepare_app_config_request(request);
  if (!binding.value) return BridgeResponse::fail(binding.error);
  auto sent = send(state, request, "读取设备列表失败：", "读取设备列表失败");
  if (sent.failure) return *sent.failure;
  // The body is passed on as it arrived, without unwrapping.
  return data("设备列表已更新", sent.response->body);
}

// Only a-z and 0-9, 4 to 32 long; upper case is refused here, so 'AB12' fails while 'ab12' passes.
bool valid_device_id(const std::string& id) {
  if (id.size() < 4 || id.size() > 32) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

CommandResult remove_device(AppState& state, const std::string& raw_id) {
  std::string id(qc::kit::trim_unicode_space(raw_id));
  // ASCII-only lower-casing; any other byte is left as it is and then refused by valid_device_id.
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!valid_device_id(id)) return BridgeResponse::fail("设备标识无效");
  const auto token = state.session_token();
  if (!token) return BridgeResponse::fail(kNotSignedIn);
  http::Request request;
  request.method = "DELETE";
  // Appended without escaping: valid_device_id has already limited id to a-z and 0-9, which need
  // none.
  request.path = "/api/app/devices/" + id;
  request.headers = {http::authorization_header(*token), http::platform_header(), http::app_token_header(),
                     http::app_version_header()};
  auto binding = prepare_app_config_request(request);
  if (!binding.value) return BridgeResponse::fail(binding.error);
  auto sent = send(state, request, "移除设备失败：", "移除设备失败");
  if (sent.failure) return *sent.failure;
  return data("设备已移除", sent.response->body);
}

CommandResult create_app_order(AppState& state, const AppOrderRequest& payload) {
  const auto token = state.session_token();
  if (!token) return BridgeResponse::fail(kNotSignedIn);
  // An empty payment method becomes usdt_trc20 and a quantity of 0 becomes 1; other values are
  // sent as given.
  const json body = {{"billingCycle", payload.billing_cycle},
                     {"dedicatedProductId", payload.dedicated_product_id},
                     {"paymentMethod", payload.payment_method.empty() ? "usdt_trc20" : payload.payment_method},
                     {"planId", payload.plan_id},
                     {"quantity", payload.quantity == 0 ? 1u : payload.quantity},
                     {"source", "self_app_macos"}};
  http::Request request = post_json("/api/app/orders", body);
  request.headers = {http::authorization_header(*token), http::platform_header(), http::app_token_header(),
                     http::idempotency_key_header(new_idempotency_key("macos"))};
  // This request carries no device-bound headers, and its reply body is passed on without
  // unwrapping.
  auto sent = send(state, request, "创建订单失败：", "创建订单失败");
  if (sent.failure) return *sent.failure;
  return data("USDT 订单已创建", sent.response->body);
}

CommandResult app_order_status(AppState& state, const std::string& order_id) {
  const auto token = state.session_token();
  if (!token) return BridgeResponse::fail(kNotSignedIn);
  http::Request request;
  // Percent-encoded so the id stays one path segment; for example, 'a/b' becomes 'a%2Fb'.
  request.path = "/api/app/orders/" + path_segment(order_id);
  request.headers = {http::authorization_header(*token), http::platform_header(), http::app_token_header()};
  auto binding = prepare_app_config_request(request);
  if (!binding.value) return BridgeResponse::fail(binding.error);
  auto sent = send(state, request, "读取订单状态失败：", "读取订单状态失败");
  if (sent.failure) return *sent.failure;
  auto opened = unwrap_app_config_response(sent.response->body, *binding.value);
  if (!opened.value) return BridgeResponse::fail(opened.error);
  json reply = std::move(*opened.value);
  // Only a present, non-null app refreshes the session; otherwise the reply is returned as it was
  // opened.
  if (reply.is_object() && reply.contains("app") && !reply["app"].is_null()) {
    const json app = reply["app"];
    std::optional<std::string> selected;
    {
      // Unlike adopt_account, token, email and modes are left as they are; only the app and the
      // selection change.
      std::lock_guard lock(state.session_mutex);
      state.session.app = app;
      state.session.selected_line_id =
          quorvelin_core::selection::valid_usable_line_id(app, state.session.selected_line_id);
      selected = state.session.selected_line_id;
      save_session(state.session);
    }
    // Runs after the lock is released and replaces the raw app with the page's display copy.
    reply["app"] = app_payload_for_display(state, selected, app, false);
  }
  return data("订单状态已同步", reply);
}

CommandResult record_installation(AppState& state) {
  // Sent with neither a token nor device headers; the reply is passed through.
  http::Request request = post_json("/api/app/installations", json::object());
  request.headers = {http::platform_header(), http::app_token_header()};
  auto sent = send(state, request, "安装统计上报失败：", "安装统计上报失败");
  if (sent.failure) return *sent.failure;
  return data("安装首启已记录", sent.response->body);
}

}  // namespace qv::app::account

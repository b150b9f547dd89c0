/*
 * The network diagnostic's checks, all built on diag_send. Each turns every outcome into a JSON
 * object with "ok" instead of throwing. probe_service reads only the response head. The DNS checks
 * call endpoints under client.origin with the shared service headers. They parse bodies leniently
 * through body_json and read fields through string_at, so missing or mistyped keys fall back to
 * defaults. The authoritative leak check runs a fixed sequence: start a test, resolve its domain
 * through the system resolver, wait, then fetch the result for the test id.
 */
#include "app/backend/diagnostics/checks.h"

#include <netdb.h>
#include <sys/socket.h>

#include <thread>

#include "app/backend/diagnostics/diag_http.h"
#include "app/backend/files/client_files.h"
#include "app/backend/http/build_settings.h"
#include "app/backend/http/service_headers.h"
#include "app/backend/rules/rule_routing.h"

namespace qv::app::diagnostics {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  // A negative span is clamped to 0, so the unsigned cast can never wrap into a huge latency.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string user_agent(const char* purpose) {
  // For example, the purpose "dns-leak-test" gives the build's user agent, a space, then
  // "dns-leak-test".
  return std::string(build::kUserAgent) + " " + purpose;
}

std::vector<http::Header> service_headers() {
  // Every service call in this file sends these headers, including the leak-test user agent.
  return {http::platform_header(), http::app_token_header(), http::app_version_header(),
          {"user-agent", user_agent("dns-leak-test")}};
}

json body_json(const DiagExchange& exchange) {
  // Parsing without exceptions turns an empty or invalid body into a discarded value. That value
  // is replaced by an empty object, so later lookups simply find no keys.
  json body = json::parse(exchange.body, nullptr, false);
  return body.is_discarded() ? json::object() : body;
}

std::string string_at(const json& body, const char* key, const std::string& fallback = "") {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  // A missing key or a non-string value yields the fallback; so does a body that is not an object.
  return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The service's test id goes back in a query: characters outside the
// unreserved set are percent-encoded, so the id can never change the path or
// add query keys (ordinary ids are unchanged).
std::string query_value(std::string_view text) {
  // Each byte that is not unreserved becomes a percent sign plus the hex digits of its high and
  // low nibble. For example, '/' (0x2F) becomes %2F and a space becomes %20.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Kinds without their own text, kOther included, fall through to the generic network-error reason.
const char* reason_of(FailureKind kind) {
  switch (kind) {
    case FailureKind::kTimeout: return "超时";
    case FailureKind::kConnect: return "连接失败";
    case FailureKind::kRequest: return "请求构造失败";
    case FailureKind::kDecode: return "响应解析失败";
    case FailureKind::kOther: break;
  }
  return "网络异常";
}

}  // namespace

json probe_service(const http::ClientSettings& client, const std::string& group, const std::string& name,
                   const std::string& url, const std::string& route_mode) {
  const auto started = Clock::now();
  DiagRequest request;
  request.url = url;
  request.headers = {{"user-agent", user_agent("network-diagnostic")}};
  request.timeout = std::chrono::seconds(3);
  request.read_body = false;
  // With read_body false, diag_send stops at the head, so latencyMs measures the time until the
  // head arrived.
  DiagExchange exchange = diag_send(client, request);
  json result = {{"group", group}, {"name", name}, {"url", url},
                 {"latencyMs", elapsed_ms(started, exchange.head_at)}};
  if (exchange.status) {
    // Any status below 500, including 4xx and redirects, counts as reachable because a server
    // answered.
    const bool ok = *exchange.status < 500;
    result["status"] = *exchange.status;
    result["ok"] = ok;
    result["reason"] = ok ? "正常" : "服务端异常";
  } else {
    result["status"] = nullptr;
    result["ok"] = false;
    result["reason"] = reason_of(exchange.failure);
    result["error"] = exchange.error;
  }
  // The rule trace is attached to every result, whether the probe succeeded or not.
  result["ruleTrace"] = rules::classify_rule_trace_for_route(url, route_mode);
  return result;
}

json authoritative_dns_leak_observation(const http::ClientSettings& client) {
  const char* kName = "真实DNS泄露";
  const auto started = Clock::now();
  DiagRequest start;
  start.method = "POST";
  start.url = client.origin + "/api/clients/dns/leak-test/start";
  start.headers = service_headers();
  start.timeout = std::chrono::seconds(5);
  DiagExchange started_exchange = diag_send(client, start);
  // Without a response there is no domain or test id, so the check ends here with the start error.
  if (!started_exchange.status) {
    return {{"name", kName}, {"ok", false}, {"detail", "权威DNS检测启动失败：" + started_exchange.error},
            {"latencyMs", elapsed_ms(started, Clock::now())}};
  }
  const json start_body = body_json(started_exchange);
  const std::string domain = string_at(start_body, "domain");
  const std::string test_id = string_at(start_body, "testId");
  // An empty domain skips the lookup, but the pause and the result query still run, with the id
  // percent-encoded (possibly empty).
  if (!domain.empty()) {
    // The lookup the service's authoritative server observes; its result does not matter.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A NUL inside the domain would cut the C string short, so such a domain is not looked up at
    // all.
    if (domain.find('\0') == std::string::npos && ::getaddrinfo(domain.c_str(), "80", &hints, &found) == 0) {
      ::freeaddrinfo(found);
    }
  }
  // A fixed 900 ms pause lets the lookup reach the service before the result is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));

  DiagRequest result_request;
  result_request.url = client.origin + "/api/clients/dns/leak-test/result?id=" + query_value(test_id);
  result_request.headers = service_headers();
  result_request.timeout = std::chrono::seconds(5);
  DiagExchange result_exchange = diag_send(client, result_request);
  if (!result_exchange.status) {
    return {{"name", kName}, {"ok", false}, {"detail", "权威DNS检测结果获取失败：" + result_exchange.error},
            {"domain", domain}, {"latencyMs", elapsed_ms(started, Clock::now())}};
  }
  const json answer = body_json(result_exchange);
  // Only a status of exactly "observed" passes. In that case the detail names resolverIp, or
  // nothing if the observation lacks it.
  const bool observed = string_at(answer, "status") == "observed";
  std::string resolver;
  // contains() guards operator[] on the const object, which must not be used with a key that is
  // absent.
  if (answer.is_object() && answer.contains("observation")) resolver = string_at(answer["observation"], "resolverIp");
  return {{"name", kName},
          {"ok", observed},
          {"detail", observed ? "权威DNS看到解析器 " + resolver : std::string("暂未观测到权威DNS查询")},
          {"domain", domain},
          {"observation", answer},
          {"latencyMs", elapsed_ms(started, Clock::now())}};
}

json pqs05_dns_observation(const http::ClientSettings& client) {
  const char* kName = "Quorvelin出口观测";
  DiagRequest request;
  // The id joins the platform word and the current ISO time with a dash, so each run asks under a
  // new id.
  request.url = client.origin + "/api/clients/dns/leak-test?id=" + std::string(build::kPlatformWord) + "-" + iso_now();
  request.headers = service_headers();
  request.timeout = std::chrono::seconds(5);
  DiagExchange exchange = diag_send(client, request);
  if (!exchange.status) return {{"name", kName}, {"ok", false}, {"detail", "出口观测失败：" + exchange.error}};
  const json answer = body_json(exchange);
  // Only a boolean true passes; a string "true" or the number 1 counts as failure.
  const bool ok = answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>();
  // The detail falls back to "unknown" when observedIp is missing, even if ok is true.
  return {{"name", kName}, {"ok", ok}, {"detail", "服务端看到出口IP " + string_at(answer, "observedIp", "unknown")},
          {"observation", answer}};
}

json probe_doh_json(const std::string& name, const std::string& url, const http::ClientSettings& client) {
  const auto started = Clock::now();
  DiagRequest request;
  request.url = url;
  request.headers = {{"accept", "application/dns-json, application/json"}, {"user-agent", user_agent("dns-diagnostic")}};
  request.timeout = std::chrono::seconds(5);
  DiagExchange exchange = diag_send(client, request);
  if (!exchange.status) {
    return {{"name", name}, {"ok", false}, {"detail", "外部 DoH 探测失败：" + exchange.error},
            {"latencyMs", elapsed_ms(started, Clock::now())}};
  }
  const json body = body_json(exchange);
  bool ok = false;
  // A status of 500 or more fails outright. Below that, the JSON must show Status 0 (the DNS
  // no-error code) or carry an Answer key.
  if (*exchange.status <= 499 && body.is_object()) {
    auto status = body.find("Status");
    const bool zero_status = status != body.end() && status->is_number_integer() && *status == 0;
    ok = zero_status || body.contains("Answer");
  }
  return {{"name", name}, {"ok", ok}, {"detail", ok ? "外部 DoH 探测可达" : "外部 DoH 返回异常"},
          {"status", *exchange.status}, {"latencyMs", elapsed_ms(started, Clock::now())}};
}

}  // namespace qv::app::diagnostics

// The shared HTTPS client against the Python test service (its own CA, real
// TLS on loopback): headers as sent, proxy settings ignored, the read-idle
// and overall time-outs, trust anchors, and how bodies are read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "app/backend/http/service_client.h"
#include "app/backend/http/service_headers.h"
#include "peers/service/test_service.h"

namespace qv::app::http {
namespace {

using qv::testing::TestService;
using Clock = std::chrono::steady_clock;

// Builds a client that talks to this service with the service's CA as its trust anchors and every
// other setting at its default.
ServiceClient client_for(const TestService& service) {
  ClientSettings s = default_client_settings();
  s.origin = service.origin();
  s.trust_anchors_pem = service.ca_pem();
  return ServiceClient(std::move(s));
}

// Drops Host and Content-Length, whose values follow the service's port and the body's size, so
// the expected lists name only the headers the client and request choose; the order of the rest is
// kept.
std::vector<std::pair<std::string, std::string>> without_transport_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) {
    if (h.first == "Host" || h.first == "Content-Length") continue;
    out.push_back(h);
  }
  return out;
}

// The client's User-Agent and Accept come first, then the request's headers in the order given,
// with content-type last when there is a JSON body.
TEST(ServiceClient, SendsHeadersInOrderWithTheClientDefaults) {
  TestService service;
  auto client = client_for(service);
  Request get;
  get.path = "/probe/get";
  // authorization_header does not trim its token: " tok " becomes "Bearer  tok ", with two spaces
  // after Bearer and one at the end.
  get.headers = {authorization_header(" tok "), platform_header(), app_token_header(), app_version_header()};
  Request post;
  post.method = "POST";
  post.path = "/probe/post";
  post.headers = {platform_header(), app_token_header(), idempotency_key_header("macos-abc")};
  post.json_body = "{}";
  service.script({{"path", "/probe/get"}, {"json", {{"ok", true}}}});
  service.script({{"path", "/probe/post"}, {"json", {{"ok", true}}}});
  ASSERT_TRUE(client.send(get).response);
  ASSERT_TRUE(client.send(post).response);

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(without_transport_headers(requests[0].headers),
            (H{{"User-Agent", "Quorvelin/1.0.106"},
               {"Accept", "*/*"},
               {"authorization", "Bearer  tok "},
               {"x-pqs05-platform", "macos"},
               {"x-pqs05-app-token", std::string(build::app_token())},
               {"x-pqs05-app-version", "1.0.106"}}));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(without_transport_headers(requests[1].headers),
            (H{{"User-Agent", "Quorvelin/1.0.106"},
               {"Accept", "*/*"},
               {"x-pqs05-platform", "macos"},
               {"x-pqs05-app-token", std::string(build::app_token())},
               {"Idempotency-Key", "macos-abc"},
               {"content-type", "application/json"}}));
  EXPECT_EQ(requests[1].body, "{}");
  // Pins the app token's length, since above its value is only compared with itself.
  EXPECT_EQ(build::app_token().size(), 29u);
}

// Every proxy variable points at port 9. A client that used one would fail, so an answered request
// that reached the service shows they were ignored.
TEST(ServiceClient, IgnoresProxyEnvironment) {
  TestService service;
  for (auto name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, "http://127.0.0.1:9", 1);  // discard port: nothing listens
  }
  // With no_proxy unset, loopback is not exempted from the proxy variables, so the test cannot
  // pass by that route.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto client = client_for(service);
  Request r;
  r.path = "/api/app/catalog";
  const auto exchange = client.send(r);
  ASSERT_TRUE(exchange.response) << exchange.transport_error;
  EXPECT_EQ(exchange.response->status, 200);
  EXPECT_EQ(service.requests().size(), 1u);
}

// The client trusts only trusted's CA but connects to other, whose certificate comes from its own
// CA; the handshake fails, leaving a transport error and no request recorded by other.
TEST(ServiceClient, RefusesACertificateFromAnotherAuthority) {
  TestService trusted;
  TestService other;
  ClientSettings s = default_client_settings();
  s.origin = other.origin();
  s.trust_anchors_pem = trusted.ca_pem();
  ServiceClient client(std::move(s));
  Request r;
  r.path = "/api/app/catalog";
  const auto exchange = client.send(r);
  EXPECT_FALSE(exchange.response);
  EXPECT_FALSE(exchange.transport_error.empty());
  EXPECT_TRUE(other.requests().empty());
}

// With the default anchors the test CA's certificate is not accepted, so no response comes back.
TEST(ServiceClient, BuiltInRootsDoNotTrustTheTestAuthority) {
  TestService service;
  ClientSettings s = default_client_settings();
  s.origin = service.origin();
  ServiceClient client(std::move(s));
  Request r;
  r.path = "/api/app/catalog";
  EXPECT_FALSE(client.send(r).response);
}

// For the statuses shown, a body that is not exactly one JSON value, or that repeats a member, is
// read as an empty object: an HTML page, an empty 204, {"a":1,"a":2} and {"a":1} followed by text
// all give {}, while arrays and strings parse as they are.
TEST(ServiceClient, ReadsBodiesStrictly) {
  struct Case {
    const char* body;
    long status;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"{\"a\":1}", 200, {{"a", 1}}},
      {"<html>bad gateway</html>", 502, nlohmann::json::object()},
      {"", 204, nlohmann::json::object()},
      {"{\"a\":1,\"a\":2}", 400, nlohmann::json::object()},
      {"{\"a\":1} trailing", 200, nlohmann::json::object()},
      {"[1,2]", 200, {1, 2}},
      {"\"text\"", 400, "text"},
  };
  TestService service;
  auto client = client_for(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    service.script({{"path", "/body"}, {"status", c.status}, {"body", c.body}});
    Request r;
    r.path = "/body";
    const auto exchange = client.send(r);
    ASSERT_TRUE(exchange.response) << exchange.transport_error;
    EXPECT_EQ(exchange.response->status, c.status);
    EXPECT_EQ(exchange.response->body, c.expected);
  }
}

// A one-second overall time-out ends the wait on a five-second delay as a transport error, not a
// response.
TEST(ServiceClient, OverallTimeOutIsATransportFailure) {
  TestService service;
  auto client = client_for(service);
  service.script({{"path", "/slow"}, {"delay_ms", 5000}, {"json", {{"ok", true}}}});
  Request r;
  r.path = "/slow";
  r.overall_timeout = std::chrono::milliseconds(1000);
  const auto exchange = client.send(r);
  EXPECT_FALSE(exchange.response);
  EXPECT_FALSE(exchange.transport_error.empty());
}

// A connection closed without an answer gives a transport error, not an empty response.
TEST(ServiceClient, ClosedConnectionIsATransportFailure) {
  TestService service;
  auto client = client_for(service);
  service.script({{"path", "/close"}, {"close", true}});
  Request r;
  r.path = "/close";
  const auto exchange = client.send(r);
  EXPECT_FALSE(exchange.response);
  EXPECT_FALSE(exchange.transport_error.empty());
}

// The default read-idle limit is 30 seconds. A server silent for 70 seconds is dropped after that;
// the bounds of 29 and 65 seconds allow for timing while staying below the 70-second hang.
TEST(ServiceClient, SilentServerFailsAfterThirtySecondsIdle) {
  TestService service;
  auto client = client_for(service);
  service.script({{"path", "/silent"}, {"hang_ms", 70000}});
  Request r;
  r.path = "/silent";
  const auto start = Clock::now();
  const auto exchange = client.send(r);
  const auto waited = Clock::now() - start;
  EXPECT_FALSE(exchange.response);
  EXPECT_NE(exchange.transport_error.find("no data received for 30 seconds"), std::string::npos)
      << exchange.transport_error;
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_LT(waited, std::chrono::seconds(65));
}

TEST(ServiceClient, TricklingBodyIsNotCutOff) {
  TestService service;
  auto client = client_for(service);
  // 40 pieces a second apart: longer than the idle limit in total, never idle for long.
  service.script({{"path", "/trickle"}, {"trickle", {{"chunk", " "}, {"interval_ms", 1000}, {"count", 40}}}});
  Request r;
  r.path = "/trickle";
  const auto start = Clock::now();
  const auto exchange = client.send(r);
  ASSERT_TRUE(exchange.response) << exchange.transport_error;
  // Forty one-second gaps take about 40 seconds; at least 35 shows the read was not cut at the
  // 30-second idle limit.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(35));
  // The body arrives whole: 40 spaces, one for each piece.
  EXPECT_EQ(exchange.response->body_text, std::string(40, ' '));
}

// An answer whose body cannot be read whole, or that the service sent
// twice-named, is a failure with the client's text, never an empty success.
TEST(ServiceClient, AnswersThatCannotBeReadWholeAreFailures) {
  // 8u << 20 is 8 × 1,048,576 = 8,388,608 bytes, 8 MiB. A body padded to exactly that size is
  // read, and one byte more is a failure.
  constexpr size_t kLimit = 8u << 20;
  struct Case {
    const char* name;
    nlohmann::json script;
    std::optional<std::chrono::milliseconds> overall_timeout;
    const char* error;  // a piece of the failure text ("" any); nullptr: read as an answer
  };
  const Case cases[] = {
      {"a body of exactly the limit", {{"json", {{"a", 1}}}, {"pad_to_bytes", kLimit}}, std::nullopt, nullptr},
      {"one byte over the limit", {{"json", {{"a", 1}}}, {"pad_to_bytes", kLimit + 1}}, std::nullopt,
       "larger than 8 MiB"},
      {"an error answer over the limit", {{"status", 500}, {"json", {{"a", 1}}}, {"pad_to_bytes", kLimit + 1}},
       std::nullopt, "larger than 8 MiB"},
      {"a body that stalls after the head", {{"json", {{"a", 1}}}, {"stall_after_head_ms", 60000}}, std::nullopt,
       "no data received for 2 seconds"},
      {"a body that outlasts the overall time-out",
       {{"json", {{"a", 1}}}, {"stall_after_head_ms", 60000}}, std::chrono::milliseconds(1000), "timed out"},
      {"a body cut short", {{"json", {{"a", "0123456789"}}}, {"cut_after_bytes", 5}}, std::nullopt, ""},
      {"a success naming a member twice", {{"body", R"({"token":"a","app":{},"token":"b"})"}}, std::nullopt,
       "repeats the member \"token\""},
      {"a nested member named twice", {{"body", R"({"app":{"id":1,"id":2}})"}}, std::nullopt,
       "repeats the member \"id\""},
  };
  TestService service;
  ClientSettings settings = default_client_settings();
  settings.origin = service.origin();
  settings.trust_anchors_pem = service.ca_pem();
  // A two-second idle limit makes the stalled-body cases fail in about two seconds instead of 30,
  // and their texts name that configured value.
  settings.read_idle_timeout = std::chrono::seconds(2);
  ServiceClient client(std::move(settings));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json script = c.script;
    script["path"] = "/answer";
    service.script(script);
    Request r;
    r.path = "/answer";
    // Only one case sets an overall time-out. At one second it ends before the two-second idle
    // limit, so that case's text says timed out rather than no data received.
    r.overall_timeout = c.overall_timeout;
    const auto exchange = client.send(r);
    // nullptr marks the case expected to be read normally, with body {"a":1} despite the padding.
    if (!c.error) {
      ASSERT_TRUE(exchange.response) << exchange.transport_error;
      EXPECT_EQ(exchange.response->body, (nlohmann::json{{"a", 1}}));
      continue;
    }
    // The streamed text dereferences response but is only built when the expectation fails, which
    // is when a response exists.
    EXPECT_FALSE(exchange.response) << "answered " << exchange.response->status_line() << " with "
                                    << exchange.response->body.dump();
    EXPECT_FALSE(exchange.transport_error.empty());
    // find of an empty string returns 0, so an error of "" accepts any non-empty failure text.
    EXPECT_NE(exchange.transport_error.find(c.error), std::string::npos) << exchange.transport_error;
  }
}

// A service that reads a request and closes a connection the client reused,
// without answering: a client library that replays the request would do it
// behind the caller's back, so a request that changes something, or a GET
// that carries a one-time nonce, goes out on a connection of its own and the
// failure reaches the caller.
TEST(ServiceClient, NoRequestIsSentTwiceWhenAReusedConnectionCloses) {
  // For each method, a warm-up GET leaves a pooled connection, then the scripted close on /once
  // must cost exactly one request, with no retry.
  struct Case {
    const char* method;
    std::optional<std::string> body;
    bool send_once = false;
  };
  const Case cases[] = {
      {"POST", R"({"email":"a@b.c"})"},
      {"DELETE", std::nullopt},
      {"PUT", "{}"},
      {"GET", std::nullopt, true},
  };
  TestService service;
  auto client = client_for(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Resetting the service clears earlier cases' records, so requests_to counts only this case's
    // attempts.
    service.reset();
    // A finished exchange leaves its connection in the client's pool.
    service.script({{"path", "/warm"}, {"json", {{"ok", true}}}});
    Request warm;
    warm.path = "/warm";
    ASSERT_TRUE(client.send(warm).response);
    service.script({{"method", c.method}, {"path", "/once"}, {"close", true}});
    Request once;
    once.method = c.method;
    once.path = "/once";
    once.json_body = c.body;
    // The GET case sets send_once and carries a nonce header; the other methods leave send_once
    // false and still must go out once.
    once.send_once = c.send_once;
    if (c.send_once) once.headers = {{"x-quorvelin-config-nonce", "n-" + std::string(c.method)}};
    const auto exchange = client.send(once);
    EXPECT_FALSE(exchange.response) << "answered " << exchange.response->status_line();
    EXPECT_FALSE(exchange.transport_error.empty());
    // Exactly one arrival at /once shows the request was neither retried on the reused connection
    // nor replayed on a new one.
    EXPECT_EQ(service.requests_to("/once").size(), 1u);
  }
}

}  // namespace
}  // namespace qv::app::http

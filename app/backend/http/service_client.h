#pragma once
// The shared HTTPS client of the service API, on libcurl. One configuration
// for every request: no proxy whatever the environment says, connect time-out
// 15 s, read-idle time-out 30 s (the longest silence between two pieces of the
// answer; a body that keeps trickling is never cut off), no overall time-out
// unless the request names one, only the built-in trust anchors, HTTPS only,
// no redirects. A request that is not GET or HEAD, and every request marked
// to go out once (the device-bound ones), never goes on a pooled connection,
// so the client library cannot send it a second time. Safe for concurrent
// use; no lock needed by callers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string path;                 // appended to the origin exactly as given
  std::vector<Header> headers;      // sent in this order
  std::optional<std::string> json_body;  // adds "content-type: application/json"
  std::optional<std::chrono::milliseconds> overall_timeout;
  size_t max_body_bytes = 8u << 20;  // a longer body fails the exchange
  // Goes out exactly once, on a connection of its own: a GET that carries a
  // one-time nonce must never be re-sent by the library when a reused
  // connection drops, and a connection that cannot be made fails it at once
  // instead of a pooled one that went quiet.
  bool send_once = false;
};

struct Response {
  long status = 0;
  std::string reason;      // reason phrase of the status line ("OK")
  std::string body_text;   // as received, always whole
  // Strict JSON, else {}. A success whose body names a member twice is no
  // response at all but a failure of the exchange.
  nlohmann::json body = nlohmann::json::object();

  bool success() const { return status >= 200 && status <= 299; }
  std::string status_line() const;  // "200 OK"
};

// Either a response (any status) or a failure with the client's text: nothing
// of the answer arrived, or its body could not be read whole (over the limit,
// silent past the read time-out, past the overall time-out, cut off).
struct Exchange {
  std::optional<Response> response;
  std::string transport_error;
  // The same failure for the client log: what failed in the library's fixed
  // words, never a byte of the peer's (libcurl's own text may quote the
  // peer's certificate names, ours a member name of the answer).
  std::string failure_for_log;
  // The response head arrived, and the failure came while its body was read.
  bool body_failed = false;
};

struct ClientSettings {
  std::string origin;
  std::string user_agent;
  std::string trust_anchors_pem;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_idle_timeout{30000};
};

// The shared client's settings from the build settings.
ClientSettings default_client_settings();
// The same configuration with another user agent (the update installer's).
ClientSettings control_http_client(std::string_view user_agent);

class ServiceClient {
 public:
  explicit ServiceClient(ClientSettings settings);
  ~ServiceClient();
  ServiceClient(ServiceClient&&) noexcept;
  ServiceClient& operator=(ServiceClient&&) noexcept;

  const ClientSettings& settings() const;
  Exchange send(const Request& request) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// The refusal text rule: "error" when it is a string, else "message" when it
// is a string, else the default.
std::string parse_error(const nlohmann::json& body, std::string_view fallback);

}  // namespace qv::app::http

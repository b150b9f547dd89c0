#include "app/backend/http/service_client.h"

#include <curl/curl.h>

#include <mutex>

#include "app/backend/bridge/strict_json.h"
#include "app/backend/http/build_settings.h"
#include "app/backend/http/curl_setup.h"
#include "app/backend/http/response_capture.h"

namespace qv::app::http {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl sends a request again, unasked, when the pooled connection it went
// out on closes before any answer. Only a request that changes nothing and
// carries nothing meant for one use may take that chance; every other one
// goes on a connection of its own.
bool may_be_replayed(const Request& request) {
  return (request.method == "GET" || request.method == "HEAD") && !request.send_once;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1u << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

std::string idle_text(std::chrono::milliseconds limit) {
  return "operation timed out: no data received for " + std::to_string(limit.count() / 1000) + " seconds";
}

}  // namespace

// One libcurl share (connection cache, TLS sessions, DNS) for every request.
struct ServiceClient::Shared {
  ClientSettings settings;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  explicit Shared(ClientSettings s) : settings(std::move(s)) {
    global_init_once();
    share = curl_share_init();
    if (share) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

std::string Response::status_line() const {
  std::string out = std::to_string(status);
  if (!reason.empty()) out += " " + reason;
  return out;
}

ClientSettings default_client_settings() {
  ClientSettings s;
  s.origin = std::string(build::service_origin());
  s.user_agent = std::string(build::kUserAgent);
  s.trust_anchors_pem = std::string(build::builtin_roots_pem());
  return s;
}

ClientSettings control_http_client(std::string_view user_agent) {
  ClientSettings s = default_client_settings();
  s.user_agent = std::string(user_agent);
  return s;
}

ServiceClient::ServiceClient(ClientSettings settings) : shared_(std::make_unique<Shared>(std::move(settings))) {}
ServiceClient::~ServiceClient() = default;
ServiceClient::ServiceClient(ServiceClient&&) noexcept = default;
ServiceClient& ServiceClient::operator=(ServiceClient&&) noexcept = default;

const ClientSettings& ServiceClient::settings() const { return shared_->settings; }

Exchange ServiceClient::send(const Request& request) const {
  Exchange out;
  const ClientSettings& s = shared_->settings;
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.transport_error = "failed to create HTTP request";
    out.failure_for_log = out.transport_error;
    return out;
  }
  ResponseCapture answer(CapturePolicy{.max_body = request.max_body_bytes, .refuse_declared_over_limit = true});
  char error_buffer[CURL_ERROR_SIZE] = {0};

  const std::string url = s.origin + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  if (shared_->share) curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
  set_up_https(curl, s, ProxyUse::kNone);
  if (!may_be_replayed(request)) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  if (request.overall_timeout) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.overall_timeout->count()));
  }
  answer.attach(curl);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);

  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    // An empty value needs libcurl's "name;" form to be sent at all.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (request.json_body) headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.json_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
  }

  answer.stop_when_idle(curl, s.read_idle_timeout);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  // An answer counts only when its body was read whole: a body over the
  // limit, silent past the read time-out, past the overall time-out or cut
  // off fails like an answer that never came.
  out.body_failed = status != 0 && (answer.over_limit() || answer.idle_expired() || rc != CURLE_OK);
  if (answer.over_limit()) {
    out.transport_error = "the answer is larger than " + size_text(request.max_body_bytes);
    out.failure_for_log = out.transport_error;
  } else if (answer.idle_expired()) {
    out.transport_error = idle_text(s.read_idle_timeout);
    out.failure_for_log = out.transport_error;
  } else if (status == 0 || rc != CURLE_OK) {
    out.transport_error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    out.failure_for_log = rc != CURLE_OK ? std::string(curl_easy_strerror(rc)) : "no answer";
  } else {
    Response r;
    r.status = status;
    r.reason = answer.head().reason;
    r.body_text = std::move(answer.body());
    // Text that is no JSON reads as {}; a success that names a member twice
    // leaves no way to tell which value the service meant, so it fails.
    if (auto parsed = parse_json_recording_repeats(r.body_text)) {
      if (!parsed->has_repeated_keys()) {
        r.body = std::move(parsed->value);
      } else if (r.success()) {
        out.transport_error = "the answer repeats the member \"" + parsed->repeated_keys.begin()->second + "\"";
        out.failure_for_log = "the answer repeats a member";
      }
    }
    if (out.transport_error.empty()) out.response = std::move(r);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

std::string parse_error(const nlohmann::json& body, std::string_view fallback) {
  if (body.is_object()) {
    if (auto it = body.find("error"); it != body.end() && it->is_string()) return it->get<std::string>();
    if (auto it = body.find("message"); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace qv::app::http

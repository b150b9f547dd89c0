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
    return out;
  }
  ResponseCapture answer(CapturePolicy{.max_body = request.max_body_bytes});
  char error_buffer[CURL_ERROR_SIZE] = {0};

  const std::string url = s.origin + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  if (shared_->share) curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
  set_up_https(curl, s, ProxyUse::kNone);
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

  if (status == 0) {
    // Nothing of the answer arrived: a transport failure.
    if (answer.idle_expired()) {
      out.transport_error = "operation timed out: no data received for " +
                            std::to_string(s.read_idle_timeout.count() / 1000) + " seconds";
    } else if (error_buffer[0] != '\0') {
      out.transport_error = error_buffer;
    } else {
      out.transport_error = curl_easy_strerror(rc);
    }
  } else {
    Response r;
    r.status = status;
    r.reason = answer.head().reason;
    // A body cut short (stall, cap, reset) counts as unreadable: {}.
    if (rc == CURLE_OK && !answer.over_limit()) {
      r.body_text = std::move(answer.body());
      if (auto parsed = parse_strict_json(r.body_text)) r.body = std::move(*parsed);
    } else if (answer.over_limit()) {
      r.body_error = "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes";
    } else if (answer.idle_expired()) {
      r.body_error = "operation timed out: no data received for " +
                     std::to_string(s.read_idle_timeout.count() / 1000) + " seconds";
    } else {
      r.body_error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    }
    out.response = std::move(r);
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

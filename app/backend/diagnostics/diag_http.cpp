#include "app/backend/diagnostics/diag_http.h"

#include <curl/curl.h>

#include "app/backend/http/curl_setup.h"

namespace qv::app::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxBody = 1u << 20;

struct Transfer {
  bool read_body = true;
  bool head_done = false;
  Clock::time_point head_at{};
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) t->head_done = false;
  if (line == "\r\n" || line == "\n") {
    t->head_done = true;
    t->head_at = Clock::now();
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->read_body) return 0;  // the head is all a probe wants
  if (t->body.size() + n > kMaxBody) return 0;
  t->body.append(data, n);
  return n;
}

FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return FailureKind::kConnect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return FailureKind::kRequest;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY: return FailureKind::kDecode;
    default: return FailureKind::kOther;
  }
}

}  // namespace

DiagExchange diag_send(const http::ClientSettings& client, const DiagRequest& request) {
  DiagExchange out;
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.error = "failed to create HTTP request";
    out.head_at = Clock::now();
    return out;
  }
  Transfer t;
  t.read_body = request.read_body;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  http::set_up_https(curl, client, http::ProxyUse::kNone);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  if (status != 0 && t.head_done && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && !request.read_body))) {
    out.status = status;
    out.head_at = t.head_at;
    out.body = std::move(t.body);
    return out;
  }
  if (status != 0 && t.head_done) {
    // The head arrived but the body broke off: still an answer, read as empty.
    out.status = status;
    out.head_at = t.head_at;
    return out;
  }
  out.head_at = Clock::now();
  out.failure = classify(rc);
  out.error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  return out;
}

}  // namespace qv::app::diagnostics

/*
 * Sends one diagnostic request through libcurl. ResponseCapture records when the head completed
 * and either keeps up to 1 MiB of body or stops after the head. After the transfer, a completed
 * head with a status makes the exchange an answer. Otherwise the curl code is classed into a
 * FailureKind, and the display text comes from the error buffer or curl_easy_strerror.
 */
#include "app/backend/diagnostics/diag_http.h"

#include <curl/curl.h>

#include "app/backend/http/curl_setup.h"
#include "app/backend/http/response_capture.h"

namespace qv::app::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxBody = 1u << 20;

// TLS handshake and certificate problems count as connect failures, like refused or unresolvable
// hosts.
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
    // head_at is set on every return path, so elapsed_ms always receives a real time point.
    out.head_at = Clock::now();
    return out;
  }
  http::ResponseCapture capture(
      http::CapturePolicy{.max_body = kMaxBody, .body = request.read_body ? http::BodyUse::kKeep : http::BodyUse::kHeadOnly});
  // Zero-initialised so that a message-less failure can be detected by its empty first byte.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  http::set_up_https(curl, client, http::ProxyUse::kNone);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  capture.attach(curl);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST") {
      // An empty body with an explicit zero size makes the POST send no body instead of reading
      // one from stdin.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  // An empty "Expect:" header suppresses curl's automatic Expect: 100-continue.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list must outlive curl_easy_perform, so it is freed only after the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  // In head-only mode, a write callback that stops after the head makes curl report
  // CURLE_WRITE_ERROR. That code is accepted there as a normal end.
  if (status != 0 && capture.head().complete && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && !request.read_body))) {
    out.status = status;
    out.head_at = capture.head().completed_at;
    out.body = std::move(capture.body());
    return out;
  }
  if (status != 0 && capture.head().complete) {
    // The head arrived but the body broke off: still an answer, read as empty.
    out.status = status;
    out.head_at = capture.head().completed_at;
    return out;
  }
  out.head_at = Clock::now();
  out.failure = classify(rc);
  // The error buffer holds curl's more specific message and is preferred when present.
  out.error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
  return out;
}

}  // namespace qv::app::diagnostics

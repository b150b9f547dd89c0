/*
 * Performs one libcurl GET of origin plus path with the shared HTTPS setup and a ResponseCapture
 * that enforces the byte limit. It then turns the response head, the over-limit flag and the curl
 * code into one PackDownload result. The checks run in a fixed order: no complete head first, then
 * a 4xx or 5xx status, then the limit, then a transfer error. A body is handed back only when all
 * of them pass.
 */
#include "app/backend/rules/pack_download.h"

#include <curl/curl.h>

#include "app/backend/http/curl_setup.h"
#include "app/backend/http/response_capture.h"

namespace qv::app::rules {

PackDownload download_pack(const http::ClientSettings& settings, const std::string& path,
                           const std::vector<http::Header>& headers, std::size_t limit) {
  PackDownload out;
  CURL* curl = curl_easy_init();
  if (!curl) return out;
  http::ResponseCapture answer(
      http::CapturePolicy{.max_body = limit, .keep_error_bodies = false, .refuse_declared_over_limit = true});

  const std::string url = settings.origin + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  http::set_up_https(curl, settings, http::ProxyUse::kNone);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  answer.attach(curl);
  // A null encoding turns off curl's automatic decompression, so the limit and any later hash
  // apply to the bytes exactly as sent.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  answer.stop_when_idle(curl, settings.read_idle_timeout);
  const CURLcode rc = curl_easy_perform(curl);
  // The header list must stay alive until curl_easy_perform returns; it is freed only after that.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  const http::ResponseHead& head = answer.head();
  out.status = head.status;
  // A status of 0 or an incomplete head means no usable response arrived, whatever curl returned.
  if (head.status == 0 || !head.complete) {
    out.result = PackDownload::Result::kNoResponse;
  } else if (head.status >= 400 && head.status <= 599) {
    out.result = PackDownload::Result::kErrorStatus;
  } else if (answer.over_limit()) {
    out.result = PackDownload::Result::kTooLarge;
  } else if (rc != CURLE_OK) {
    out.result = PackDownload::Result::kReadFailed;
  } else {
    out.result = PackDownload::Result::kBody;
    out.body = std::move(answer.body());
  }
  return out;
}

}  // namespace qv::app::rules

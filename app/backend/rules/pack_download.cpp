#include "app/backend/rules/pack_download.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>

#include "app/backend/http/curl_setup.h"

namespace qv::app::rules {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  std::size_t limit = 0;
  long status = 0;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  bool headers_done = false;
  bool too_large = false;
  std::string body;
  Clock::time_point last_activity = Clock::now();
  std::chrono::milliseconds idle_limit{30000};
};

bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view header_value(std::string_view line, std::size_t name_length) {
  std::string_view value = line.substr(name_length);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head (after an interim answer): forget the previous one.
    t->chunked = false;
    t->content_length.reset();
    t->headers_done = false;
    auto first = line.find(' ');
    long status = 0;
    if (first != std::string_view::npos) std::from_chars(line.data() + first + 1, line.data() + line.size(), status);
    t->status = status;
  } else if (starts_with_ignoring_case(line, "content-length:")) {
    std::uint64_t length = 0;
    auto value = header_value(line, 15);
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) t->content_length = length;
  } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
    std::string lowered(header_value(line, 18));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    t->chunked = lowered.find("chunked") != std::string::npos;
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
    // A chunked body's declared length means nothing; otherwise refuse early.
    if (t->status < 400 && !t->chunked && t->content_length && *t->content_length > t->limit) {
      t->too_large = true;
      return 0;
    }
    if (t->status < 400 && !t->chunked && t->content_length) t->body.reserve(static_cast<std::size_t>(*t->content_length));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  if (t->status >= 400) return n;  // an error answer's body is not kept
  if (n > t->limit - t->body.size()) {
    t->too_large = true;
    return 0;
  }
  const std::size_t needed = t->body.size() + n;
  if (needed > t->body.capacity()) t->body.reserve(std::min(t->limit, std::max(needed, t->body.capacity() * 2)));
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return Clock::now() - t->last_activity > t->idle_limit ? 1 : 0;
}

}  // namespace

PackDownload download_pack(const http::ClientSettings& settings, const std::string& path,
                           const std::vector<http::Header>& headers, std::size_t limit) {
  PackDownload out;
  CURL* curl = curl_easy_init();
  if (!curl) return out;
  Transfer t;
  t.limit = limit;
  t.idle_limit = settings.read_idle_timeout;

  const std::string url = settings.origin + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  http::set_up_https(curl, settings, http::ProxyUse::kNone);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  out.status = t.status;
  if (t.status == 0 || !t.headers_done) {
    out.result = PackDownload::Result::kNoResponse;
  } else if (t.status >= 400 && t.status <= 599) {
    out.result = PackDownload::Result::kErrorStatus;
  } else if (t.too_large) {
    out.result = PackDownload::Result::kTooLarge;
  } else if (rc != CURLE_OK) {
    out.result = PackDownload::Result::kReadFailed;
  } else {
    out.result = PackDownload::Result::kBody;
    out.body = std::move(t.body);
  }
  return out;
}

}  // namespace qv::app::rules

/*
 * Holds one HTTP answer while libcurl delivers it. Header lines go to take_header_line, body
 * chunks to take_body, and progress ticks to on_progress; all three run through static trampolines
 * that get this object back from libcurl's user pointer. Head fields are reset at each status
 * line, so only the last head survives. A callback's refusal (a wrong count or a nonzero return)
 * makes libcurl abort the transfer, and the flag set just before tells why.
 */
#include "app/backend/http/response_capture.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace qv::app::http {

namespace {

// Only ASCII A-Z is folded, so the prefix must already be lower case.
bool starts_with_ignoring_case(std::string_view line, std::string_view lowercase_prefix) {
  if (line.size() < lowercase_prefix.size()) return false;
  for (std::size_t i = 0; i < lowercase_prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowercase_prefix[i]) return false;
  }
  return true;
}

// name_length is the header name with its colon: 15 for "content-length:", 18 for
// "transfer-encoding:".
std::string_view trimmed_value(std::string_view line, std::size_t name_length) {
  std::string_view value = line.substr(name_length);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return value;
}

bool error_status(long status) { return status >= 400; }

}  // namespace

void ResponseCapture::attach(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ResponseCapture::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ResponseCapture::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
}

size_t ResponseCapture::on_header(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<ResponseCapture*>(user);
  const size_t n = size * count;
  self->last_activity_ = std::chrono::steady_clock::now();
  // Returning anything other than n makes libcurl abort the transfer.
  return self->take_header_line(std::string_view(data, n)) ? n : 0;
}

size_t ResponseCapture::on_body(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<ResponseCapture*>(user);
  const size_t n = size * count;
  self->last_activity_ = std::chrono::steady_clock::now();
  return self->take_body(data, n) ? n : 0;
}

void ResponseCapture::stop_when_idle(CURL* curl, std::chrono::milliseconds limit) {
  idle_limit_ = limit;
  last_activity_ = std::chrono::steady_clock::now();
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ResponseCapture::on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
}

int ResponseCapture::on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* self = static_cast<ResponseCapture*>(user);
  const auto now = std::chrono::steady_clock::now();
  // libcurl calls this even while nothing moves, so only a change in the byte counters restarts
  // the idle clock. The header and body callbacks restart it as well.
  if (received != self->received_ || sent != self->sent_) {
    self->received_ = received;
    self->sent_ = sent;
    self->last_activity_ = now;
  }
  if (now - self->last_activity_ > self->idle_limit_) {
    self->idle_expired_ = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

bool ResponseCapture::take_header_line(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    // A new head (after an interim answer): forget the previous one.
    head_ = ResponseHead{};
    // "HTTP/1.1 200 OK\r\n": the status follows the first blank, the reason the second.
    const auto first = line.find(' ');
    if (first == std::string_view::npos) return true;
    // If no digits follow the first blank, status stays 0 from the reset above.
    std::from_chars(line.data() + first + 1, line.data() + line.size(), head_.status);
    const auto second = line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      auto reason = line.substr(second + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      head_.reason = std::string(reason);
    }
  } else if (starts_with_ignoring_case(line, "content-length:")) {
    std::uint64_t length = 0;
    const auto value = trimmed_value(line, 15);
    // The whole value must be digits: "12 34" or "abc" leaves content_length unset.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) head_.content_length = length;
  } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
    std::string lowered(trimmed_value(line, 18));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // A list such as "gzip, chunked" also counts as chunked.
    head_.chunked = lowered.find("chunked") != std::string::npos;
  } else if (line == "\r\n" || line == "\n") {
    // Each head ends with a blank line, interim ones included, so completed_at ends up marking the
    // last head.
    head_.complete = true;
    head_.completed_at = std::chrono::steady_clock::now();
    // A chunked body's declared length means nothing.
    const bool declared = !error_status(head_.status) && !head_.chunked && head_.content_length;
    if (declared && policy_.refuse_declared_over_limit && *head_.content_length > policy_.max_body) {
      over_limit_ = true;
      // Refusing the line stops the transfer before any body byte is read.
      return false;
    }
    if (declared && policy_.body == BodyUse::kKeep && *head_.content_length <= policy_.max_body) {
      body_.reserve(static_cast<std::size_t>(*head_.content_length));
    }
  }
  return true;
}

bool ResponseCapture::take_body(const char* data, std::size_t n) {
  // Refusing the first chunk makes libcurl stop with a write error, which the caller expects in
  // this mode.
  if (policy_.body == BodyUse::kHeadOnly) return false;  // the head is all that is wanted
  if (policy_.body == BodyUse::kDiscard) return true;
  // The error body is dropped but true keeps the transfer going, so the connection still reads to
  // the end.
  if (!policy_.keep_error_bodies && error_status(head_.status)) return true;
  // Subtracting keeps the test free of overflow when max_body is SIZE_MAX, since body_.size()
  // never exceeds max_body.
  if (n > policy_.max_body - body_.size()) {
    over_limit_ = true;
    return false;  // stops the transfer
  }
  const std::size_t needed = body_.size() + n;
  // Capacity doubles, capped at max_body. With max_body 1000, size 300, capacity 400 and n 200,
  // needed is 500 and 800 is reserved.
  if (needed > body_.capacity()) body_.reserve(std::min(policy_.max_body, std::max(needed, body_.capacity() * 2)));
  body_.append(data, n);
  return true;
}

}  // namespace qv::app::http

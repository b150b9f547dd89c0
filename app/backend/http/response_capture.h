#pragma once

// What libcurl hands over of one answer, kept the same way by every HTTPS
// exchange of the application: the head (status, reason phrase, declared
// length, chunking; an interim head is replaced by the next), the body up to
// a limit, and the read-idle time-out. attach() installs libcurl's header and
// body callbacks on a handle, stop_when_idle() its progress callback.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qv::app::http {

struct ResponseHead {
  long status = 0;
  std::string reason;  // "OK" of "HTTP/1.1 200 OK"
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool complete = false;  // the blank line after the last head arrived
  std::chrono::steady_clock::time_point completed_at{};
};

enum class BodyUse {
  kKeep,      // kept up to the limit
  kDiscard,   // read and dropped
  kHeadOnly,  // the transfer stops at the first body byte
};

struct CapturePolicy {
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  BodyUse body = BodyUse::kKeep;
  bool keep_error_bodies = true;           // false: bodies of 4xx/5xx answers are read and dropped
  bool refuse_declared_over_limit = false;  // stop at the head when its length is over the limit
};

class ResponseCapture {
 public:
  explicit ResponseCapture(CapturePolicy policy = {}) : policy_(policy) {}
  ResponseCapture(const ResponseCapture&) = delete;
  ResponseCapture& operator=(const ResponseCapture&) = delete;

  // The callbacks write into this object, which must outlive the transfer.
  void attach(CURL* curl);

  const ResponseHead& head() const { return head_; }
  std::string& body() { return body_; }
  // The body went over the limit (or the head declared it would) and the
  // transfer was stopped.
  bool over_limit() const { return over_limit_; }

  // Stops the transfer once no byte has come in or gone out for `limit`,
  // counted from this call; call it last before curl_easy_perform.
  void stop_when_idle(CURL* curl, std::chrono::milliseconds limit);
  bool idle_expired() const { return idle_expired_; }

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_body(char* data, size_t size, size_t count, void* user);
  static int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent);
  bool take_header_line(std::string_view line);
  bool take_body(const char* data, std::size_t n);

  CapturePolicy policy_;
  ResponseHead head_;
  std::string body_;
  bool over_limit_ = false;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds idle_limit_{0};
  curl_off_t received_ = 0, sent_ = 0;
  bool idle_expired_ = false;
};

}  // namespace qv::app::http

#pragma once
// The egress check: one plain HTTP/1.1 GET through a candidate's proxied
// stream to a trace service, whose "loc=" line names the exit country.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kit/expected.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"

namespace qc::runtime {

// Collection stops once this many bytes are held (one read adds at most kTraceReadBytes).
inline constexpr std::size_t kTraceResponseCap = 32768;
inline constexpr std::size_t kTraceReadBytes = 2048;
inline constexpr std::chrono::seconds kTraceReadTimeout{8};

// The request: path unchanged, Host without a port (an IPv6 literal in brackets).
std::string verification_request(const VerificationConfig& verification);

// The exit country (two upper-case letters) of a trace response with a 2xx status.
Expected<std::string, StartError> parse_trace_country(std::span<const std::uint8_t> response);

// True once the response holds a complete "loc=" line: its line end, or two
// letters after "loc=".
bool trace_loc_line_complete(std::span<const std::uint8_t> response);

// A proxied stream as the check uses it. Lives on the connection's loop.
class TraceStream {
 public:
  virtual ~TraceStream() = default;
  virtual boost::asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Bytes read (0 at the end of the stream); nothing when the read failed.
  // Must unwind promptly when its wait is cancelled.
  virtual boost::asio::awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Ends the stream after the check; failures are ignored.
  virtual boost::asio::awaitable<void> finish() = 0;
};

// Writes the request, collects the response (8 s per read) and parses it.
// Write and read failures are egress_verification_failed.
boost::asio::awaitable<Expected<std::string, StartError>> check_egress_on(TraceStream& stream,
                                                                         const VerificationConfig& verification,
                                                                         std::chrono::nanoseconds read_timeout =
                                                                             kTraceReadTimeout);

}  // namespace qc::runtime

/*
 * Sends a plain HTTP/1.1 trace request through a TraceStream, collects the reply in chunks, and
 * turns its "loc=" line into a country code. check_egress_on drives the flow:
 * trace_loc_line_complete lets reading stop early, and parse_trace_country accepts the bytes only
 * if they are UTF-8, the first line has a 2xx status and the first "loc=" line holds exactly two
 * ASCII letters.
 */
#include "kit/utf8.h"
#include "runtime/egress_check.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kit/time_limit.h"
#include "kit/unicode_space.h"

namespace qc::runtime {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool is_ascii_letter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits on '\n' and drops one trailing '\r' per line. A text ending in '\n' yields a final empty
// line, and an empty text yields one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
}

// The second whitespace-separated token is the status code, e.g. "HTTP/1.1 204 No Content" gives
// 204 and passes. A leading '+' is accepted, and the five-digit limit keeps the value from
// overflowing.
bool status_is_ok(std::string_view first_line) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < first_line.size()) {
    while (i < first_line.size() && is_ascii_space(first_line[i])) ++i;
    std::size_t start = i;
    while (i < first_line.size() && !is_ascii_space(first_line[i])) ++i;
    if (i > start) pieces.push_back(first_line.substr(start, i - start));
  }
  if (pieces.size() < 2) return false;
  std::string_view code = pieces[1];
  if (!code.empty() && code[0] == '+') code.remove_prefix(1);
  if (code.empty() || code.size() > 5) return false;
  std::uint32_t value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535 && value >= 200 && value <= 299;
}

}  // namespace

std::string verification_request(const VerificationConfig& verification) {
  std::string host = verification.host;
  boost::system::error_code error;
  (void)boost::asio::ip::make_address_v6(host, error);
  // make_address_v6 succeeds only for an IPv6 literal, which needs brackets in a Host header so
  // its colons are not read as a port separator.
  if (!error) host = "[" + host + "]";
  std::string request;
  request.reserve(96 + verification.path.size() + host.size());
  request += "GET " + verification.path + " HTTP/1.1\r\n";
  request += "Host: " + host + "\r\n";
  request += "User-Agent: QuorCore/0.1\r\n";
  request += "Accept: text/plain\r\n";
  request += "Connection: close\r\n";
  request += "\r\n";
  return request;
}

// The marker includes the newline, so a "loc=" at the very start of the response is not found.
// Example: "...\nloc=D" returns false, while "...\nloc=DE" returns true before its line end
// arrives.
bool trace_loc_line_complete(Bytes response) {
  static constexpr std::string_view kMarker = "\nloc=";
  std::string_view text(reinterpret_cast<const char*>(response.data()), response.size());
  std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + kMarker.size());
  if (rest.find('\n') != std::string_view::npos) return true;
  return rest.size() >= 2 && is_ascii_letter(static_cast<std::uint8_t>(rest[0])) &&
         is_ascii_letter(static_cast<std::uint8_t>(rest[1]));
}

Expected<std::string, StartError> parse_trace_country(Bytes response) {
  if (!kit::is_utf8(response)) return unexpected(StartError::egress_verification_failed);
  std::string_view text(reinterpret_cast<const char*>(response.data()), response.size());
  const auto lines = split_lines(text);
  // The status is checked once here. A loc line that follows a failed status still ends in the
  // error rather than a country.
  const bool ok = !lines.empty() && status_is_ok(lines.front());
  for (std::string_view raw : lines) {
    std::string_view line = kit::trim_unicode_space(raw);
    // Lines are trimmed of Unicode whitespace first, so "  loc=de\r" counts. Only the first loc
    // line decides, and it must be exactly six bytes, e.g. "loc=de" becomes "DE".
    if (line.size() < 4 || line.substr(0, 4) != "loc=") continue;
    if (line.size() != 6 || !is_ascii_letter(static_cast<std::uint8_t>(line[4])) ||
        !is_ascii_letter(static_cast<std::uint8_t>(line[5])) || !ok) {
      return unexpected(StartError::egress_verification_failed);
    }
    std::string country(line.substr(4, 2));
    for (char& c : country) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return country;
  }
  return unexpected(StartError::egress_verification_failed);
}

boost::asio::awaitable<Expected<std::string, StartError>> check_egress_on(TraceStream& stream,
                                                                         const VerificationConfig& verification,
                                                                         std::chrono::nanoseconds read_timeout) {
  const std::string request = verification_request(verification);
  const bool written = co_await stream.write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (!written) co_return unexpected(StartError::egress_verification_failed);

  std::vector<std::uint8_t> response;
  std::array<std::uint8_t, kTraceReadBytes> buffer{};
  // Stops at end of stream, once a loc line is complete, or once the cap is reached. A failed or
  // timed-out read fails the whole check without parsing.
  while (response.size() < kTraceResponseCap) {
    auto read = co_await kit::with_timeout(read_timeout, stream.read_some(buffer));
    if (!read || !*read) co_return unexpected(StartError::egress_verification_failed);
    const std::size_t n = **read;
    if (n == 0) break;
    response.insert(response.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (trace_loc_line_complete(response)) break;
  }
  // finish runs only after the read phase ends normally; the error returns above leave without
  // calling it.
  co_await stream.finish();
  co_return parse_trace_country(response);
}

}  // namespace qc::runtime

#pragma once
// URL parsing after the WHATWG URL Standard's basic URL parser (no base URL,
// no state override), the form-urlencoded reader and the percent-decoding the
// endpoint URIs need.
//
// Non-special schemes (vless, hysteria2, hy2, ...) are parsed exactly as the
// standard says: opaque hosts kept as written, bracketed IPv6 literals.
// Special schemes (http, https, ws, wss, ftp, file) follow the standard too,
// including IPv4 number forms, with one limit: a host that would need IDNA
// processing (non-ASCII after percent-decoding, or an "xn--" label) is kept
// lower-cased instead of mapped. The engine refuses those schemes anyway; the
// limit can only change which refusal an odd http URL gets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::core {

struct Url {
  std::string scheme;
  // Both as the URL holds them: percent-encoded.
  std::string username;
  std::string password;
  // The serialized host (IPv6 in brackets); absent when the URL has none.
  // Present but empty is a distinct state ("vless:///").
  std::optional<std::string> host;
  // Absent when the URL names none or names the scheme's default port.
  std::optional<std::uint16_t> port;
  // An opaque path ("vless:abc") is held as its single element.
  bool opaque_path = false;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const noexcept;
  // The path as text: the opaque path itself, or "/" before every segment.
  std::string pathname() const;
  // The whole URL serialized.
  std::string href() const;
};

// Parses UTF-8 text; nullopt when the text is not UTF-8 or the standard's
// parser fails.
std::optional<Url> parse_url(std::string_view input);

// "%XY" with two hexadecimal digits becomes the byte; anything else stays.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded pairs in order ("+" is a space, names and
// values percent-decoded, invalid UTF-8 replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query);


// UTF-8 decoding as the Encoding Standard does it: each maximal invalid
// subsequence becomes one U+FFFD; a leading BOM is kept.
std::string utf8_decode_lossy(std::string_view bytes);

}  // namespace qc::core

/*
 * Helpers the scheme parsers share for URL parts: the server host, the SNI text, percent-decoded
 * UTF-8 components, the fragment label, secret checks and hex digits. parse_common runs the checks
 * every scheme needs, in a fixed order, and bundles the query parameters with the server.
 */
#include "core/endpoint_parsing.h"

#include <utility>

#include "kit/utf8.h"

namespace qc::core::endpoint_parsing {

namespace {
// Longest host or server name accepted, in bytes.
constexpr std::size_t kMaxHostBytes = 253;
bool path_empty_or_root(const Url& url) {
  const std::string path = url.pathname();
  return path.empty() || path == "/";
}

}  // namespace

// A URL without a host is MissingField; an empty or too long host is InvalidField.
Result<std::string> parse_server(const Url& url) {
  if (!url.host) return fail(Kind::MissingField);
  std::string_view host = *url.host;
  // Length is measured before brackets are removed, so they count toward the 253 bytes.
  if (host.empty() || host.size() > kMaxHostBytes) return fail(Kind::InvalidField);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // Any leading '[' and trailing ']' are gone by now, so "[::1]" gives "::1".
  return ascii_lowercase(host);
}

Result<std::string> parse_server_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostBytes) return fail(Kind::InvalidField);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Rejects every non-ASCII byte and the five ASCII blanks listed; other bytes pass and upper
    // case is lowered.
    if (b >= 0x80 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ') {
      return fail(Kind::InvalidField);
    }
  }
  return ascii_lowercase(text);
}

Result<std::string> decode_utf8_component(std::string_view encoded) {
  std::string decoded = percent_decode(encoded);
  // Validity is checked on the decoded bytes, so percent escapes that form broken UTF-8 fail.
  if (!kit::is_utf8(decoded)) return fail(Kind::InvalidField);
  return decoded;
}

Result<std::optional<std::string>> parse_label(const Url& url) {
  // No fragment means no label, not an error.
  if (!url.fragment) return std::optional<std::string>();
  auto decoded = decode_utf8_component(*url.fragment);
  if (!decoded) return fail(decoded.error().kind());
  // An empty fragment such as a bare "#" also gives no label.
  if (decoded->empty()) return std::optional<std::string>();
  // The 128 limit counts decoded bytes, so 43 three-byte characters (129 bytes) fail.
  if (decoded->size() > 128 || has_control_character(*decoded)) return fail(Kind::InvalidField);
  return std::optional<std::string>(std::move(*decoded));
}

Result<void> validate_secret(std::string_view text) {
  // A secret must be 1 to 1024 bytes with no control character.
  if (text.empty() || text.size() > 1024 || has_control_character(text)) {
    return fail(Kind::InvalidField);
  }
  return {};
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<CommonParts> parse_common(const Url& url) {
  // The path is checked first, so a URI with a path fails as UnsupportedFeature even when its
  // query or host is bad too.
  if (!path_empty_or_root(url)) return fail(Kind::UnsupportedFeature);
  auto parameters = QueryParameters::parse(url);
  // Query errors come before server errors and keep their own kind.
  if (!parameters) return fail(parameters.error().kind());
  auto server = parse_server(url);
  if (!server) return fail(server.error().kind());
  return CommonParts{std::move(*parameters), std::move(*server)};
}

}  // namespace qc::core::endpoint_parsing

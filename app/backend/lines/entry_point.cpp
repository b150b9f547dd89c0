/*
 * Turns a line object into the host and port its latency probe connects to, trying the connect
 * URI, then three host:port text fields, then separate host and port members, each malformed or
 * missing source falling through to the next. It also judges from a flag and text whether the
 * line's entry goes through a CDN.
 */
#include "app/backend/lines/entry_point.h"

#include "core/text.h"
#include "kit/unicode_space.h"
#include "app/core/url_host.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;

std::string trimmed_string(const json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return {};
  return std::string(qc::kit::trim_unicode_space(it->get_ref<const std::string&>()));
}

std::optional<EntryPoint> from_uri(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto url = quorvelin_core::url::parse_url_host(text);
  // A URI without an explicit port gives no entry, even for a scheme with a default port.
  if (!url || !url->port) return std::nullopt;
  std::string host = url->host;
  // The serialized IPv6 host carries brackets; the resolver wants the address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return EntryPoint{std::move(host), *url->port};
}

std::optional<EntryPoint> from_host_port_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Bracketed IPv6: "[::1]:443" finds "]:" at 4 and gives host "::1" and port 443; "[]:443" (close
  // at 1) and text without "]:" are rejected.
  if (text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos || close == 1) return std::nullopt;
    auto port = parse_port_text(std::string_view(text).substr(close + 2));
    if (!port) return std::nullopt;
    return EntryPoint{text.substr(1, close - 1), *port};
  }
  auto colon = text.find(':');
  // Exactly one colon and a non-empty host are required, so an unbracketed IPv6 address such as
  // "::1:443" is refused.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos || colon == 0) return std::nullopt;
  auto port = parse_port_text(std::string_view(text).substr(colon + 1));
  if (!port) return std::nullopt;
  return EntryPoint{text.substr(0, colon), *port};
}

std::optional<EntryPoint> from_host_and_port(const json& line) {
  std::string host = trimmed_string(line, "host");
  if (host.empty()) return std::nullopt;
  auto port = line.find("port");
  if (port == line.end()) return std::nullopt;
  // Unsigned is tested first because nlohmann reports unsigned numbers as integers too;
  // floating-point ports and values above 65535 are refused.
  if (port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535) {
    return EntryPoint{host, static_cast<std::uint16_t>(port->get<std::uint64_t>())};
  }
  if (port->is_number_integer() && port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() <= 65535) {
    return EntryPoint{host, static_cast<std::uint16_t>(port->get<std::int64_t>())};
  }
  if (port->is_string()) {
    if (auto parsed = parse_port_text(port->get_ref<const std::string&>())) return EntryPoint{host, *parsed};
  }
  return std::nullopt;
}

// White space removed and lower-cased, for the CDN test.
std::string folded(const json& line, const char* key) { return qc::core::ascii_lowercase(trimmed_string(line, key)); }

}  // namespace

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // Spaces and any sign other than one leading "+" are rejected; "+443" and "00443" both give 443,
  // and "0" gives port 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value stays below 655360 and cannot overflow however long
    // the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<EntryPoint> line_entry_point(const json& line) {
  if (!line.is_object()) return std::nullopt;
  if (auto entry = from_uri(trimmed_string(line, "connectUri"))) return entry;
  for (const char* key : {"endpoint", "address", "server"}) {
    if (auto entry = from_host_port_text(trimmed_string(line, key))) return entry;
  }
  return from_host_and_port(line);
}

bool is_cdn_entry_line(const json& line) {
  if (!line.is_object()) return false;
  auto cdn = line.find("cdnEnabled");
  if (cdn != line.end() && cdn->is_boolean() && cdn->get<bool>()) return true;
  // "ws" also matches "wss"; both tests ignore case and surrounding white space.
  if (folded(line, "protocol").find("ws") == std::string::npos) return false;
  return folded(line, "connectUri").find("cdn") != std::string::npos ||
         folded(line, "endpoint").find("cdn") != std::string::npos;
}

}  // namespace qv::app::lines

#pragma once
// Where a line's local latency is measured: the host and port of its entry,
// and whether the entry is reached through a CDN (then the service's own
// latency is shown instead of a measurement).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::app::lines {

struct EntryPoint {
  std::string host;  // a name or an IP literal, IPv6 without brackets
  std::uint16_t port = 0;

  bool operator==(const EntryPoint&) const = default;
};

// First source that gives both: "connectUri" (URL host and explicit port),
// then "endpoint", "address", "server" ("host:port" or "[v6]:port"), then
// "host" with "port".
std::optional<EntryPoint> line_entry_point(const nlohmann::json& line);

// An optional "+" and decimal digits up to 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// "cdnEnabled" true, or a "protocol" holding "ws" with "connectUri" or
// "endpoint" holding "cdn" (white space removed, case ignored).
bool is_cdn_entry_line(const nlohmann::json& line);

}  // namespace qv::app::lines

/*
 * Tests line_entry_point, parse_port_text and is_cdn_entry_line through tables of line objects and
 * expected results. For entry points, the line's sources are tried in turn. A source that yields
 * no valid host and port passes to the next, and the result is empty only when all of them fail.
 */
#include "app/backend/lines/entry_point.h"

#include <gtest/gtest.h>

namespace qv::app::lines {
namespace {

using nlohmann::json;

TEST(EntryPoint, SourcesInOrder) {
  // "connectUri" comes first and is trimmed, and an IPv6 host loses its brackets. A "port" must be
  // an integer from 0 to 65535 or digit text, so 443.0, "44 3", -1 and 65536 fail while 0 is
  // accepted; a blank host fails too.
  const std::pair<json, std::optional<EntryPoint>> cases[] = {
      {json{{"connectUri", " vless://id@edge.example:8443?security=reality "}}, EntryPoint{"edge.example", 8443}},
      {json{{"connectUri", "hy2://auth@[2001:db8::1]:443/"}}, EntryPoint{"2001:db8::1", 443}},
      // No explicit port (also the scheme's default written out): next source.
      {json{{"connectUri", "vless://id@edge.example"}, {"endpoint", "e.example:443"}}, EntryPoint{"e.example", 443}},
      {json{{"connectUri", "https://edge.example:443/"}, {"endpoint", "e.example:80"}}, EntryPoint{"e.example", 80}},
      {json{{"connectUri", "not a url"}, {"address", "a.example:1"}}, EntryPoint{"a.example", 1}},
      {json{{"endpoint", "[::1]:443"}}, EntryPoint{"::1", 443}},
      {json{{"endpoint", "  s.example:+0443  "}}, EntryPoint{"s.example", 443}},
      // An unbracketed IPv6 address has several colons: next source.
      {json{{"endpoint", "2001:db8::1:443"}, {"host", "h.example"}, {"port", 443}}, EntryPoint{"h.example", 443}},
      {json{{"endpoint", "e.example:65536"}, {"server", "s.example:65535"}}, EntryPoint{"s.example", 65535}},
      {json{{"endpoint", "e.example"}, {"host", " h.example "}, {"port", "8443"}}, EntryPoint{"h.example", 8443}},
      {json{{"host", "h.example"}, {"port", 0}}, EntryPoint{"h.example", 0}},
      {json{{"host", "h.example"}, {"port", 65536}}, std::nullopt},
      {json{{"host", "h.example"}, {"port", -1}}, std::nullopt},
      {json{{"host", "h.example"}, {"port", 443.0}}, std::nullopt},
      {json{{"host", "h.example"}, {"port", "44 3"}}, std::nullopt},
      {json{{"host", "  "}, {"port", 443}}, std::nullopt},
      {json{{"endpoint", "[::1]443"}}, std::nullopt},
      {json{{"endpoint", 443}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(line_entry_point(line), expected) << line.dump();
}

TEST(EntryPoint, PortText) {
  // Accepts digits with an optional leading '+' and any number of leading zeros. It rejects
  // spaces, '-' and values above 65535, and a long digit run like 99999999999 is rejected rather
  // than wrapped.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"443", 443}, {"+443", 443}, {"000443", 443}, {"65535", 65535}, {"0", 0}, {"65536", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {" 443", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_port_text(text), expected) << text;
}

TEST(CdnEntry, FlagOrWebSocketThroughCdn) {
  // Only a boolean true "cdnEnabled" counts; the text "true" does not. Otherwise, a protocol
  // containing "ws" after trimming and lower-casing, such as "vless-ws-tls", counts only when the
  // entry host contains "cdn" in any case. An explicit false flag does not stop that.
  const std::pair<json, bool> cases[] = {
      {json{{"cdnEnabled", true}}, true},
      {json{{"cdnEnabled", "true"}, {"protocol", "tcp"}}, false},
      {json{{"protocol", " WS "}, {"endpoint", "EDGE.CDN.EXAMPLE:443"}}, true},
      {json{{"protocol", "vless-ws-tls"}, {"connectUri", "vless://x@cdn.example:443"}}, true},
      {json{{"protocol", "ws"}, {"connectUri", "vless://x@edge.example:443"}}, false},
      {json{{"protocol", "tcp"}, {"endpoint", "cdn.example:443"}}, false},
      {json{{"cdnEnabled", false}, {"protocol", "ws"}, {"endpoint", "cdn"}}, true},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(is_cdn_entry_line(line), expected) << line.dump();
}

}  // namespace
}  // namespace qv::app::lines

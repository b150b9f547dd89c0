/*
 * Checks parse_url_host across scheme kinds. A non-special scheme such as vless keeps its host's
 * case, while special-scheme and IPv6 hosts come back lowercased. A port is reported only when it
 * is written and differs from the scheme's default.
 */
#include "app/core/url_host.h"

#include <gtest/gtest.h>

namespace quorvelin_core::url {
namespace {

TEST(UrlHost, HostAndExplicitPort) {
  struct Case {
    const char* text;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"vless://id@Edge.Example:8443?security=reality", "Edge.Example", 8443},  // opaque host kept as written
      {"hy2://auth@[2001:DB8::1]:443/", "[2001:db8::1]", 443},
      {"https://WWW.Example.com/", "www.example.com", std::nullopt},
      {"https://www.example.com:443/", "www.example.com", std::nullopt},  // the scheme's default
      {"https://www.example.com:8443/", "www.example.com", 8443},
      {"vless:///", std::nullopt, std::nullopt},
      {"not a url", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_url_host(c.text);
    // ASSERT ends the test on a presence mismatch, so the dereference of c.host below never
    // reaches an empty optional.
    ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace quorvelin_core::url

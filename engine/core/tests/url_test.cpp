#include "core/url.h"

#include <gtest/gtest.h>

namespace qc::core {
namespace {

TEST(Url, ParsesTheComponentsOfAnEndpointUri) {
  auto url = parse_url("VLESS://us%65r:p@ss@[2001:DB8:0:0:1::1]:8443/?sni=A&x=%zz#frag%20 x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "vless");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss") << "a later @ belongs to the user information";
  EXPECT_EQ(url->host, "[2001:db8::1:0:0:1]") << "first longest zero run is compressed";
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->pathname(), "/");
  EXPECT_EQ(url->query, "sni=A&x=%zz");
  EXPECT_EQ(url->fragment, "frag%20%20x");
  EXPECT_EQ(percent_decode("us%65r%zz%4"), "user%zz%4");
}

TEST(Url, NonSpecialHostsStayOpaque) {
  struct Case {
    const char* input;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"hy2://a@0x7f.1:1", "0x7f.1"},
      {"hy2://a@Ex%41mple.COM", "Ex%41mple.COM"},
      {"hy2://a@h\xC3\xA9", "h%C3%A9"},
      {"hy2://a@ex ample", std::nullopt},
      {"hy2://a@[::1", std::nullopt},
      {"hy2://a@[1::2::3]", std::nullopt},
      {"hy2:///", ""},
      {"hy2:x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (!c.host) {
      EXPECT_TRUE(!url || !url->host) << c.input;
    } else {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(url->host, c.host) << c.input;
    }
  }
}

TEST(Url, SpecialHostsUseIpv4NumberForms) {
  EXPECT_EQ(parse_url("http://0x7f.1/")->host, "127.0.0.1");
  EXPECT_EQ(parse_url("http://0177.0.0.1/")->host, "127.0.0.1");
  EXPECT_EQ(parse_url("http://4294967295/")->host, "255.255.255.255");
  EXPECT_FALSE(parse_url("http://4294967296/"));
  EXPECT_FALSE(parse_url("http://foo.0x/"));
  EXPECT_FALSE(parse_url("http://1.2.3.4.5/"));
}

TEST(Url, DotSegmentsAndTrimming) {
  EXPECT_EQ(parse_url("vless://h/a/..")->pathname(), "/");
  EXPECT_EQ(parse_url("vless://h/%2E")->pathname(), "/");
  EXPECT_EQ(parse_url("\x01 vless://h/a\tb\n ")->pathname(), "/ab");
  EXPECT_FALSE(parse_url("vless://h:65536"));
  EXPECT_FALSE(parse_url("vless://u@:1"));
  EXPECT_FALSE(parse_url("\xFF"));
}

TEST(Url, FormPairsDecodeLikeTheStandard) {
  const auto pairs = form_urlencoded_pairs("a+b=c%20d&&e&=f&g=%FF%41&h=1=2");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a b", "c d"}, {"e", ""}, {"", "f"}, {"g", "\xEF\xBF\xBD" "A"}, {"h", "1=2"}};
  EXPECT_EQ(pairs, expected);
}

}  // namespace
}  // namespace qc::core

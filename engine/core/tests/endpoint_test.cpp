/*
 * Tests parse_endpoint through a table of refusals and a set of accepted examples. URIs come from
 * two templates, vless() and hy2(), which give a valid URI and let a case swap the authority or
 * append query text and a fragment. Each refusal names the expected error kind, and the table
 * follows the parsers' check order, so an entry that breaks several rules records which check
 * comes first. Further tests pin parsed fields and defaults, the trimmed length limit, summary
 * JSON, error codes and messages, and redacted printing.
 */
#include "core/endpoint.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

namespace qc::core {
namespace {

using Kind = EndpointParseError::Kind;

// A hyphenated UUID used as the VLESS user id; the summary test checks it never appears in a
// summary.
const std::string kUuid = "3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// Has the accepted length of 43 and uses only letters, digits, '_' and '-'; the table shows 42 and
// 44 refused.
const std::string kPbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234";  // 43 characters

// A valid VLESS URI with `extra` appended to its query.
std::string vless(const std::string& extra = "", const std::string& authority = "",
                  const std::string& tail = "") {
  // With no authority argument the default has the UUID, a mixed-case host and port 8443. extra
  // lands after pbk as the last query parameter and tail follows it, so a tail starting with '#'
  // becomes the fragment.
  return "vless://" + (authority.empty() ? kUuid + "@Edge.Example.com:8443" : authority) +
         "?security=reality&flow=xtls-rprx-vision&sni=WWW.Example.org&pbk=" + kPbk + extra + tail;
}

std::string hy2(const std::string& extra = "", const std::string& authority = "",
                const std::string& tail = "") {
  // The default password "p%40ss" decodes to "p@ss". The root path and insecure=0 are always
  // present, so appending "&Insecure=0" makes a duplicate written in another case.
  return "hysteria2://" + (authority.empty() ? "user:p%40ss@hy.example.net:9443" : authority) +
         "/?insecure=0" + extra + tail;
}

struct Refusal {
  const char* name;
  std::string uri;
  Kind expected;
};

// gtest shows a parameter through PrintTo; only the case name is printed, not the URI.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class EndpointRefusal : public ::testing::TestWithParam<Refusal> {};

// Only the kind of the first failing check is compared, not its message.
TEST_P(EndpointRefusal, GivesTheFirstFailingCheck) {
  const auto& c = GetParam();
  const auto result = parse_endpoint(c.uri);
  // ASSERT ends the case when parsing succeeds, so error() is only read from a failed result.
  ASSERT_FALSE(result) << c.name;
  EXPECT_EQ(result.error().kind(), c.expected)
      << c.name << ": got " << result.error().code() << " want " << EndpointParseError(c.expected).code();
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointRefusal,
    ::testing::Values(
        // Size and syntax.
        Refusal{"empty", "", Kind::InvalidUri},
        Refusal{"blank", " \t\u3000 ", Kind::InvalidUri},
        Refusal{"8193 bytes", vless("&x=" + repeat('a', 8193 - vless("&x=").size())),
                Kind::UriTooLong},
        Refusal{"not a url", "no scheme here", Kind::InvalidUri},
        Refusal{"bad port", vless("", kUuid + "@h:99999"), Kind::InvalidUri},
        Refusal{"bad ipv6", vless("", kUuid + "@[1::2::3]:443"), Kind::InvalidUri},
        Refusal{"space in host", vless("", kUuid + "@a b:443"), Kind::InvalidUri},
        Refusal{"invalid utf-8", "vless://\xFF", Kind::InvalidUri},
        Refusal{"other scheme", "https://example.com/", Kind::UnsupportedScheme},
        Refusal{"trojan", "trojan://pw@example.com:443", Kind::UnsupportedScheme},
        // Port lists are checked before URL parsing.
        Refusal{"hy2 port list", hy2("", "a@h:443,8443"), Kind::UnsupportedFeature},
        Refusal{"hy2 port range", "HY2://a@h:20000-20010?sni=x", Kind::UnsupportedFeature},
        Refusal{"hy2 ipv6 port range", hy2("", "a@[::1]:1-2"), Kind::UnsupportedFeature},
        Refusal{"vless port list is malformed", vless("", kUuid + "@h:443,8443"), Kind::InvalidUri},
        // VLESS, in check order.
        Refusal{"vless path", vless("", kUuid + "@h:443/path"), Kind::UnsupportedFeature},
        Refusal{"vless path before duplicate", "vless://" + kUuid + "@h/x?a=1&A=2",
                Kind::UnsupportedFeature},
        Refusal{"duplicate any case", vless("&SNI=other"), Kind::DuplicateParameter},
        Refusal{"duplicate before host", "vless:?sni=a&SNI=b", Kind::DuplicateParameter},
        Refusal{"no host", "vless:/x", Kind::UnsupportedFeature},
        Refusal{"no host root", "vless:?security=reality", Kind::MissingField},
        Refusal{"empty host", "vless:///?security=reality", Kind::InvalidField},
        Refusal{"host 254 bytes", vless("", kUuid + "@" + repeat('a', 254)), Kind::InvalidField},
        Refusal{"password", vless("", kUuid + ":pw@h"), Kind::InvalidField},
        Refusal{"not a uuid", vless("", "not-a-uuid@h"), Kind::InvalidField},
        Refusal{"no user", vless("", "h"), Kind::InvalidField},
        Refusal{"user bad utf-8", vless("", "%FF@h"), Kind::InvalidField},
        Refusal{"no security", "vless://" + kUuid + "@h?flow=xtls-rprx-vision&sni=a&pbk=" + kPbk,
                Kind::MissingField},
        Refusal{"security tls", "vless://" + kUuid + "@h?security=tls&flow=x", Kind::UnsupportedFeature},
        Refusal{"security case", "vless://" + kUuid + "@h?security=REALITY", Kind::UnsupportedFeature},
        Refusal{"no flow", "vless://" + kUuid + "@h?security=reality&sni=a", Kind::MissingField},
        Refusal{"other flow", "vless://" + kUuid + "@h?security=reality&flow=xtls-rprx-direct",
                Kind::UnsupportedFeature},
        Refusal{"headertype http", vless("&headerType=http"), Kind::UnsupportedFeature},
        Refusal{"pqv", vless("&pqv=abc"), Kind::UnsupportedFeature},
        Refusal{"mldsa65verify", vless("&mldsa65Verify=abc"), Kind::UnsupportedFeature},
        Refusal{"type ws", vless("&type=ws"), Kind::UnsupportedFeature},
        Refusal{"type empty", vless("&type="), Kind::UnsupportedFeature},
        Refusal{"network grpc", vless("&network=grpc"), Kind::UnsupportedFeature},
        Refusal{"type wins over network", vless("&type=ws&network=tcp"), Kind::UnsupportedFeature},
        Refusal{"encryption empty", vless("&encryption="), Kind::UnsupportedFeature},
        Refusal{"encryption other", vless("&encryption=aes"), Kind::UnsupportedFeature},
        Refusal{"no sni", "vless://" + kUuid + "@h?security=reality&flow=xtls-rprx-vision&pbk=" + kPbk,
                Kind::MissingField},
        Refusal{"empty sni", vless("", "", "").replace(vless().find("sni=WWW.Example.org"), 19, "sni="),
                Kind::MissingField},
        Refusal{"sni with space", vless("").replace(vless().find("sni=WWW.Example.org"), 19, "sni=a+b"),
                Kind::InvalidField},
        Refusal{"sni non-ascii", vless("").replace(vless().find("sni=WWW.Example.org"), 19, "sni=%C3%A9"),
                Kind::InvalidField},
        Refusal{"no pbk", "vless://" + kUuid + "@h?security=reality&flow=xtls-rprx-vision&sni=a",
                Kind::MissingField},
        Refusal{"empty pbk", "vless://" + kUuid + "@h?security=reality&flow=xtls-rprx-vision&sni=a&pbk=",
                Kind::MissingField},
        Refusal{"pbk 42", vless("").replace(vless().find(kPbk), 43, kPbk.substr(1)), Kind::InvalidField},
        Refusal{"pbk 44", vless("").replace(vless().find(kPbk), 43, kPbk + "A"), Kind::InvalidField},
        Refusal{"pbk plus", vless("").replace(vless().find(kPbk), 1, "%2B"), Kind::InvalidField},
        Refusal{"pbk slash", vless("").replace(vless().find(kPbk), 1, "/"), Kind::InvalidField},
        Refusal{"sid 17", vless("&sid=" + repeat('a', 17)), Kind::InvalidField},
        Refusal{"sid 18", vless("&sid=" + repeat('a', 18)), Kind::InvalidField},
        Refusal{"sid odd", vless("&sid=abc"), Kind::InvalidField},
        Refusal{"sid not hex", vless("&sid=zz"), Kind::InvalidField},
        Refusal{"fp empty", vless("&fp="), Kind::InvalidField},
        Refusal{"fp 33", vless("&fp=" + repeat('f', 33)), Kind::InvalidField},
        Refusal{"fp dot", vless("&fp=chrome.1"), Kind::InvalidField},
        Refusal{"spx relative", vless("&spx=path"), Kind::InvalidField},
        Refusal{"spx empty", vless("&spx="), Kind::InvalidField},
        Refusal{"spx 257", vless("&spx=/" + repeat('p', 256)), Kind::InvalidField},
        Refusal{"label 129", vless("", "", "#" + repeat('l', 129)), Kind::InvalidField},
        Refusal{"label control", vless("", "", "#a%01b"), Kind::InvalidField},
        Refusal{"label c1 control", vless("", "", "#a%C2%85b"), Kind::InvalidField},
        Refusal{"label bad utf-8", vless("", "", "#%FF"), Kind::InvalidField},
        // Hysteria 2, in check order.
        Refusal{"hy2 path", "hy2://a@h/p?x=1", Kind::UnsupportedFeature},
        Refusal{"hy2 duplicate", hy2("&Insecure=0"), Kind::DuplicateParameter},
        Refusal{"hy2 empty host", "hy2://a@/", Kind::InvalidUri},
        Refusal{"hy2 host 254", hy2("", "a@" + repeat('h', 254)), Kind::InvalidField},
        Refusal{"hy2 user bad utf-8", hy2("", "%C3@h"), Kind::InvalidField},
        Refusal{"hy2 password bad utf-8", hy2("", "a:%FF@h"), Kind::InvalidField},
        Refusal{"hy2 no user info", hy2("", "h"), Kind::InvalidField},
        Refusal{"hy2 auth control", hy2("", "a%09b@h"), Kind::InvalidField},
        Refusal{"hy2 auth 1025", hy2("", repeat('a', 1025) + "@h"), Kind::InvalidField},
        Refusal{"hy2 empty sni", hy2("&sni="), Kind::InvalidField},
        Refusal{"hy2 sni tab", hy2("&sni=a%09b"), Kind::InvalidField},
        Refusal{"insecure 1", "hy2://a@h?insecure=1", Kind::UnsupportedFeature},
        Refusal{"insecure true", "hy2://a@h?insecure=true", Kind::UnsupportedFeature},
        Refusal{"insecure TRUE", "hy2://a@h?insecure=TRUE", Kind::InvalidField},
        Refusal{"insecure empty", "hy2://a@h?insecure=", Kind::InvalidField},
        Refusal{"obfs password without obfs", hy2("&obfs-password=x"), Kind::InvalidField},
        Refusal{"empty obfs password without obfs", hy2("&obfs=none&obfs-password="), Kind::InvalidField},
        Refusal{"salamander without password", hy2("&obfs=salamander"), Kind::MissingField},
        Refusal{"salamander empty password", hy2("&obfs=salamander&obfs-password="), Kind::MissingField},
        Refusal{"salamander control password", hy2("&obfs=salamander&obfs-password=a%7Fb"),
                Kind::InvalidField},
        Refusal{"obfs other", hy2("&obfs=gecko"), Kind::UnsupportedFeature},
        Refusal{"obfs case", hy2("&obfs=Salamander&obfs-password=x"), Kind::UnsupportedFeature},
        Refusal{"empty pin", hy2("&pinSHA256="), Kind::InvalidField},
        Refusal{"ech", hy2("&ech="), Kind::UnsupportedFeature},
        Refusal{"hy2 label 129", hy2("", "", "#" + repeat('l', 129)), Kind::InvalidField}),
    [](const auto& info) {
      // Test names may hold only letters, digits and '_', so every other character becomes '_',
      // and "8193 bytes" becomes "8193_bytes".
      std::string name;
      for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The leading spaces and trailing newline are trimmed before parsing, and the fragment's percent
// escapes are decoded, so "%20%231" ends the label as " #1".
TEST(Endpoint, VlessFieldsAndDefaults) {
  const auto result = parse_endpoint("  " + vless("&sid=0A1b&type=tcp&headerType=none&encryption=none") +
                                     "#T%C5%8Dky%C5%8D%20%231\n");
  ASSERT_TRUE(result) << result.error();
  const auto* v = result->vless();
  ASSERT_NE(v, nullptr);
  // Server and sni were written in mixed case and come back lower-cased, while the short id below
  // keeps its case.
  EXPECT_EQ(v->server, "edge.example.com");
  EXPECT_EQ(v->port, 8443);
  EXPECT_EQ(v->server_name, "www.example.org");
  EXPECT_EQ(v->user_id.expose(), kUuid);
  EXPECT_EQ(v->public_key, kPbk);
  EXPECT_EQ(v->short_id, "0A1b");
  // fp and spx were not given, so these are the defaults "chrome" and "/".
  EXPECT_EQ(v->fingerprint, "chrome");
  EXPECT_EQ(v->spider_path, "/");
  EXPECT_EQ(v->label, "T\xC5\x8Dky\xC5\x8D #1");
}

// Each case must parse; its check text names it in a failure message.
TEST(Endpoint, VlessAcceptedVariants) {
  struct Case {
    std::string uri;
    std::string check;
  };
  // The first three cases are other user id forms: 32 bare hex digits, upper case inside
  // percent-encoded braces, and a urn prefix with encoded colons. "Vless" replaces the template's
  // first five characters to test scheme case, and "h/a/.." must collapse to the root path to pass
  // the no-path rule.
  const Case cases[] = {
      {vless("", "3f1b2c4d5e6f4a7b8c9d0e1f2a3b4c5d@h"), "32 hex digits"},
      {vless("", "%7B3F1B2C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D%7D@h"), "braced"},
      {vless("", "urn%3Auuid%3A" + kUuid + "@h"), "urn form"},
      {"Vless" + vless("", "", "").substr(5), "mixed-case scheme"},
      {vless("&network=raw"), "network raw"},
      {vless("&headertype="), "empty headertype"},
      {vless("&pqv=&mldsa65verify="), "empty pqv"},
      {vless("&sid="), "empty sid"},
      {vless("&sid=" + repeat('f', 16)), "16-digit sid"},
      {vless("&fp=firefox_120-x"), "fp alphabet"},
      {vless("&spx=%2Fa%2Fb"), "spider path"},
      {vless("", "", "#"), "empty fragment"},
      {vless("", kUuid + "@h:0"), "port 0"},
      {vless("", kUuid + "@h/"), "root path"},
      {vless("", kUuid + "@h/a/.."), "path that collapses to the root"},
  };
  for (const auto& c : cases) {
    const auto result = parse_endpoint(c.uri);
    EXPECT_TRUE(result) << c.check << ": " << (result ? "" : result.error().code());
  }
  // The urn form keeps its prefix after decoding; the id is not reduced to the bare UUID.
  EXPECT_EQ(parse_endpoint(vless("", "urn%3Auuid%3A" + kUuid + "@h"))->vless()->user_id.expose(),
            "urn:uuid:" + kUuid);
  // Left unencoded, the first ':' splits off a password, which VLESS refuses as InvalidField.
  EXPECT_EQ(parse_endpoint(vless("", "urn:uuid:" + kUuid + "@h")).error().kind(), Kind::InvalidField)
      << "an unencoded colon starts the password";
  // An explicit port 0 is kept, and a missing port becomes 443.
  EXPECT_EQ(parse_endpoint(vless("", kUuid + "@h:0"))->port(), 0);
  EXPECT_EQ(parse_endpoint(vless("", kUuid + "@h"))->port(), 443);
  // An empty fragment gives no label rather than an empty one.
  EXPECT_FALSE(parse_endpoint(vless("", "", "#"))->vless()->label);
  // IPv6 hosts lose their brackets and are lower-cased; 0x7F.1 stays as text because a non-special
  // URL host is not read as an IPv4 address.
  EXPECT_EQ(parse_endpoint(vless("", kUuid + "@[2001:DB8::1]:443"))->server(), "2001:db8::1");
  EXPECT_EQ(parse_endpoint(vless("", kUuid + "@0x7F.1"))->server(), "0x7f.1")
      << "non-special hosts are kept as written";
}

// The 8192-byte limit counts the text after trimming, so an exactly 8192-byte URI is accepted even
// with a no-break space, tab, CRLF and a line separator around it.
TEST(Endpoint, LengthLimitCountsTheTrimmedText) {
  const std::string base = vless("&x=");
  // Padding is 8192 minus the template's own length, so the sum is exactly the limit.
  const std::string exact = base + repeat('a', 8192 - base.size());
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_TRUE(parse_endpoint(exact));
  // Trimming removes Unicode space, not just ASCII; the added characters lengthen the input yet it
  // still passes.
  EXPECT_TRUE(parse_endpoint("\u00A0 \t" + exact + "\r\n\u2028"));
}

// The password is decoded and joined to the user with ':'; without sni the server name equals the
// host; "s%26lt" decodes to "s&lt"; the pin is kept exactly as written, case and colon included.
TEST(Endpoint, Hysteria2FieldsAndDefaults) {
  auto result = parse_endpoint(hy2("&obfs=salamander&obfs-password=s%26lt&pinSHA256=AB:cd", "", "#hy"));
  ASSERT_TRUE(result) << result.error();
  const auto* h = result->hysteria2();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->server, "hy.example.net");
  EXPECT_EQ(h->port, 9443);
  EXPECT_EQ(h->authentication.expose(), "user:p@ss");
  EXPECT_EQ(h->server_name, "hy.example.net");
  ASSERT_TRUE(h->obfuscation_password);
  EXPECT_EQ(h->obfuscation_password->expose(), "s&lt");
  EXPECT_EQ(h->pin_sha256, "AB:cd");
  EXPECT_EQ(h->label, "hy");

  // A second form: upper-case scheme, user only, an IPv4-mapped IPv6 host normalised to
  // "::ffff:c000:201", no port so 443, sni lower-cased, insecure=false and obfs=none.
  result = parse_endpoint("HY2://t%C3%B6ken@[::FFFF:192.0.2.1]?sni=SNI.example&insecure=false&obfs=none");
  ASSERT_TRUE(result) << result.error();
  h = result->hysteria2();
  EXPECT_EQ(h->server, "::ffff:c000:201");
  EXPECT_EQ(h->port, 443);
  EXPECT_EQ(h->authentication.expose(), "t\xC3\xB6ken");
  EXPECT_EQ(h->server_name, "sni.example");
  EXPECT_FALSE(h->obfuscation_password);
  EXPECT_FALSE(h->pin_sha256);
  EXPECT_TRUE(parse_endpoint("hy2://a@h:443/"));
  EXPECT_TRUE(parse_endpoint("hysteria2://a@h?obfs="));
}

TEST(Endpoint, SummaryDocuments) {
  const auto h = parse_endpoint(hy2("&obfs=salamander&obfs-password=secretpw&pinsha256=ab", "", "#Home"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->summary().dump(),
            R"({"certificatePinning":true,"displayName":"Home","obfuscation":"salamander","port":9443,)"
            R"("protocol":"hysteria2","security":"tls-1.3","server":"hy.example.net",)"
            R"("serverName":"hy.example.net","transport":"quic-udp"})");
  const auto v = parse_endpoint(vless());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->summary().dump(),
            R"({"certificatePinning":false,"displayName":null,"obfuscation":null,"port":8443,)"
            R"("protocol":"vless-reality-vision","security":"reality","server":"edge.example.com",)"
            R"("serverName":"www.example.org","transport":"tcp"})");
  // Each secret text from either URI is searched for in both summaries and must be absent.
  for (const auto* text : {"secretpw", "p@ss", "user", kUuid.c_str()}) {
    EXPECT_EQ(h->summary().dump().find(text), std::string::npos);
    EXPECT_EQ(v->summary().dump().find(text), std::string::npos);
  }
}

// Each kind's code and fixed message are pinned here.
TEST(Endpoint, ErrorCodesAndMessages) {
  const std::pair<Kind, std::pair<const char*, const char*>> table[] = {
      {Kind::InvalidUri, {"invalid_uri", "endpoint URI is empty or malformed"}},
      {Kind::UriTooLong, {"uri_too_long", "endpoint URI exceeds the maximum size"}},
      {Kind::UnsupportedScheme, {"unsupported_scheme", "endpoint scheme is not supported"}},
      {Kind::MissingField, {"missing_field", "a required endpoint field is missing"}},
      {Kind::InvalidField, {"invalid_field", "an endpoint field is invalid"}},
      {Kind::UnsupportedFeature,
       {"unsupported_feature", "the endpoint requests a feature outside QuorCore v1"}},
      {Kind::DuplicateParameter, {"duplicate_parameter", "an endpoint query parameter is duplicated"}},
  };
  for (const auto& [kind, texts] : table) {
    EXPECT_EQ(EndpointParseError(kind).code(), texts.first);
    EXPECT_EQ(EndpointParseError(kind).message(), texts.second);
  }
}

TEST(Endpoint, SecretsPrintRedacted) {
  const auto h = parse_endpoint(hy2("&obfs=salamander&obfs-password=secretpw"));
  std::ostringstream out;
  out << h->hysteria2()->authentication << ' ' << *h->hysteria2()->obfuscation_password;
  EXPECT_EQ(out.str(), "[REDACTED] [REDACTED]");
}

}  // namespace
}  // namespace qc::core

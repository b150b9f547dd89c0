/*
 * Unit tests for the host and destination value types: parsing of text into a host name, IPv4 or
 * IPv6 host, with its canonical display form; equality, hashing and debug text; building a
 * Destination from text, from a Host or from a Boost.Asio endpoint; and the IPv6 formatter checked
 * against Boost.Asio's own text form. Each table row states either the expected display text and
 * kind or, with an empty display, that parsing must fail with InvalidHost.
 */
#include "contract/host.h"
#include "contract/destination.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace qc::contract {
namespace {

// One row of the parse table; refusal rows leave kind at its default, and the loop never reads it
// for them.
struct ParseCase {
  std::string input;
  // Expected display form, or empty when the parse must fail.
  std::string display;
  Host::Kind kind = Host::Kind::Domain;
};

TEST(HostParse, Table) {
  // 249 + 4 = 253 bytes is the longest name accepted; the 254-byte name below must be refused.
  const std::string name253 = std::string(249, 'a') + ".com";
  const std::string name254 = std::string(250, 'a') + ".com";
  const ParseCase cases[] = {
      // Names: trimmed, lower-cased, trailing dot kept.
      {"  WWW.Example.COM.  ", "www.example.com.", Host::Kind::Domain},
      {"\t\n example.org \r", "example.org", Host::Kind::Domain},
      {"\xE3\x80\x80" "a.b" "\xC2\xA0", "a.b", Host::Kind::Domain},  // Unicode blanks
      {"under_score-..x", "under_score-..x", Host::Kind::Domain},
      {".", ".", Host::Kind::Domain},
      {name253, name253, Host::Kind::Domain},
      {"a\"b\\c", "a\"b\\c", Host::Kind::Domain},
      // A leading zero makes it a name of digits and dots.
      {"01.2.3.4", "01.2.3.4", Host::Kind::Domain},
      {"1.2.3", "1.2.3", Host::Kind::Domain},
      {"256.1.1.1", "256.1.1.1", Host::Kind::Domain},
      // IPv4.
      {"192.168.0.1", "192.168.0.1", Host::Kind::Ipv4},
      {"0.0.0.0", "0.0.0.0", Host::Kind::Ipv4},
      {" [10.0.0.1] ", "10.0.0.1", Host::Kind::Ipv4},
      // IPv6, with and without brackets.
      {"::1", "[::1]", Host::Kind::Ipv6},
      {"[::1]", "[::1]", Host::Kind::Ipv6},
      {"::", "[::]", Host::Kind::Ipv6},
      {"2001:DB8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]", Host::Kind::Ipv6},
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]", Host::Kind::Ipv6},
      {"1:2:3:4:5:6:7::", "[1:2:3:4:5:6:7:0]", Host::Kind::Ipv6},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]", Host::Kind::Ipv6},
      {"::192.0.2.1", "[::c000:201]", Host::Kind::Ipv6},
      {"1:2:3:4:5:6:1.2.3.4", "[1:2:3:4:5:6:102:304]", Host::Kind::Ipv6},
      {"fe80::0001", "[fe80::1]", Host::Kind::Ipv6},
      // Refusals.
      {"", ""},
      {"   ", ""},
      {"\xE2\x80\x83", ""},
      {"[example.com]", ""},
      {"[::1", ""},
      {"::1]", ""},
      {"[", ""},
      {"[]", ""},
      {"fe80::1%eth0", ""},
      {"[fe80::1%1]", ""},
      {"user@example.com", ""},
      {"example.com:443", ""},
      {"example.com/path", ""},
      {"two words", ""},
      {"a#b", ""},
      {"a?b", ""},
      {"caf\xC3\xA9.com", ""},
      {"bad\x80", ""},
      {"ctl\x01", ""},
      {"del\x7F", ""},
      {name254, ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {"1.2.3.4::", ""},
      {"::1.2.3.04", ""},
  };
  for (const auto& c : cases) {
    // Labels each failure with the row's input, since all rows share one test.
    SCOPED_TRACE("input: " + c.input);
    auto host = Host::parse(c.input);
    if (c.display.empty()) {
      // A refusal must yield no value; the streamed text only shows what was wrongly accepted.
      ASSERT_FALSE(host.has_value()) << host->to_string();
      // Every refusal must carry InvalidHost, not some other error.
      EXPECT_EQ(host.error(), NetworkContractError::InvalidHost);
      continue;
    }
    // ASSERT returns from the whole test, so a wrongly refused row ends the remaining rows.
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->kind(), c.kind);
    EXPECT_EQ(host->to_string(), c.display);
  }
}

// Brackets only shape the text: both parses must be equal and hash alike. Debug text differs from
// display text: IPv6 without brackets, IPv4 bare, names in quotes with inner quotes escaped.
TEST(HostParse, BracketsDoNotChangeTheAddressAndDebugFormsDiffer) {
  auto plain = Host::parse("::1");
  auto bracketed = Host::parse("[::1]");
  ASSERT_TRUE(plain && bracketed);
  EXPECT_EQ(*plain, *bracketed);
  EXPECT_EQ(plain->hash(), bracketed->hash());
  EXPECT_EQ(plain->debug_string(), "::1");
  EXPECT_EQ(Host::parse("Example.com")->debug_string(), "\"example.com\"");
  EXPECT_EQ(Host::parse("a\"b")->debug_string(), "\"a\\\"b\"");
  EXPECT_EQ(Host::parse("1.2.3.4")->debug_string(), "1.2.3.4");
  // Different kinds never compare equal.
  std::unordered_set<Host> set{*Host::parse("1.2.3.4"), *Host::parse("::ffff:1.2.3.4"),
                               *Host::parse("example.com"), *Host::parse("EXAMPLE.com")};
  EXPECT_EQ(set.size(), 3u);
}

TEST(Destination, CreateParseAndDisplay) {
  auto dns = Destination::parse("[::1]", 53);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->to_string(), "[::1]:53");
  EXPECT_EQ(dns->debug_string(), "Destination { host: ::1, port: 53 }");
  EXPECT_EQ(Destination::parse(" Example.com ", 443)->to_string(), "example.com:443");
  EXPECT_EQ(Destination::parse("1.2.3.4", 80)->to_string(), "1.2.3.4:80");

  // The host is checked before the port.
  EXPECT_EQ(Destination::parse("bad host", 0).error(), NetworkContractError::InvalidHost);
  EXPECT_EQ(Destination::parse("example.com", 0).error(), NetworkContractError::InvalidPort);
  EXPECT_EQ(Destination::create(Host::ipv4({1, 2, 3, 4}), 0).error(), NetworkContractError::InvalidPort);
  // The create and parse paths must yield equal destinations for the same host and port.
  EXPECT_EQ(*Destination::create(Host::ipv4({1, 2, 3, 4}), 1), *Destination::parse("1.2.3.4", 1));
}

TEST(Destination, FromSocketAddress) {
  namespace ip = boost::asio::ip;
  // An IPv4-mapped address must stay an IPv6 host, keeping the ::ffff: form in its text.
  auto mapped = destination_from_socket(ip::tcp::endpoint(ip::make_address("::ffff:192.0.2.1"), 443));
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->host().is_ipv6());
  EXPECT_EQ(mapped->to_string(), "[::ffff:192.0.2.1]:443");

  auto v4 = destination_from_socket(ip::udp::endpoint(ip::make_address("10.1.2.3"), 53));
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->host().is_ipv4());
  EXPECT_EQ(v4->host().ip_address(), ip::make_address("10.1.2.3"));

  // The scope id of a link-local address is dropped, so only the address reaches the host.
  auto scoped = destination_from_socket(ip::make_address("fe80::1%1"), 22);
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->to_string(), "[fe80::1]:22");

  // Port 0 is refused on this path too.
  EXPECT_EQ(destination_from_socket(ip::make_address("10.1.2.3"), 0).error(), NetworkContractError::InvalidPort);
}

// Our IPv6 text form agrees with the C library's for addresses where the
// C library also follows RFC 5952 (no IPv4-compatible forms).
TEST(HostFormat, Ipv6AgreesWithInetNtop) {
  // Inputs cover the zero-run rules: the longest run is compressed ("1:0:0:2:0:0:0:3"), the first
  // wins a tie ("1:0:0:2:0:0:3:4"), runs at either end, no run at all, and the mapped form.
  const char* inputs[] = {"2001:db8::", "::2:0:0:0:3", "1:0:0:2:0:0:0:3", "1:0:0:2:0:0:3:4",
                          "0:1:0:1:0:1:0:1", "ffff::ffff", "::ffff:0.0.0.0", "1::", "1:2:3:4:5:6:7:8"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto parsed = parse_ipv6_literal(input);
    ASSERT_TRUE(parsed);
    // Reference text comes from Boost.Asio's make_address_v6 and to_string.
    EXPECT_EQ(format_ipv6(*parsed), boost::asio::ip::make_address_v6(input).to_string());
  }
}

}  // namespace
}  // namespace qc::contract

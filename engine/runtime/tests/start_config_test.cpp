/*
 * Exercises the start configuration's reader, validator and helper rules through their public
 * functions. read_start_config and read_connection_options take JSON text and return an expected
 * value that holds an error when the text departs from the strict form. validate_start_config then
 * range-checks a StartConfig that has already been read. Most cases start from minimal_config,
 * change one thing and compare the outcome, so each case tests a single rule. The remaining tests
 * cover the timeout policy, country code trimming, endpoint formatting, DNS server filtering, URI
 * redaction when printing, and probe host extraction.
 */
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/start_config.h"

namespace qc::runtime {
namespace {

using nlohmann::json;

// Holds exactly the required keys, so every optional key is absent and the reader's defaults show.
// Each value lies inside its accepted range, so validation passes on the record as it is.
json minimal_config() {
  return json::parse(R"({
    "endpointUri":"vless://x","serverAddress":"192.0.2.1:443","receiveBandwidthBps":0,
    "initialPaddingBytes":256,"requireSocketProtection":false,"startupWaitMs":15000,
    "timeout":{"connectMs":5000,"handshakeMs":5000,"idleMs":300000},
    "tun":{"mtu":1400,"packetChannelCapacity":256,"tcpChannelCapacity":128,"udpChannelCapacity":128,
           "tcpReceiveBufferBytes":65536,"tcpSendBufferBytes":65536,"maxTcpSessions":64,
           "maxUdpSessions":512,"udpSessionIdleMs":60000}})");
}

// Absent optional keys read as empty optionals or as defaults: the Reality version 26.3.27, a 2000
// ms settle time and the two default bootstrap servers.
TEST(StartConfigReader, RequiredKeysOnlyTakeTheDefaults) {
  auto config = read_start_config(minimal_config().dump());
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->candidate_id);
  EXPECT_EQ(config->bootstrap_dns_servers, default_bootstrap_dns_servers());
  EXPECT_EQ(default_bootstrap_dns_servers().size(), 2u);
  EXPECT_FALSE(config->virtual_dns_peer);
  EXPECT_EQ(config->reality_client_version, (std::array<std::uint8_t, 3>{26, 3, 27}));
  EXPECT_EQ(config->candidate_settle_ms, 2000u);
  EXPECT_FALSE(config->verification);
  EXPECT_TRUE(config->candidates.empty());
  EXPECT_FALSE(config->routing);
  EXPECT_EQ(config->tun.max_udp_sessions, 512u);
  EXPECT_EQ(config->timeout.idle_ms, 300000u);
  // A configuration given whole: reselection off, network changes handled after 1 s.
  EXPECT_FALSE(config->reselect.enabled);
  EXPECT_EQ(config->reselect.main_scope, ReselectScope::off);
  EXPECT_EQ(config->reselect.extra_scope, ReselectScope::off);
  EXPECT_EQ(config->reselect.parameters, ReselectParameters{});
  EXPECT_TRUE(config->network_change.enabled);
  EXPECT_EQ(config->network_change.settle_delay, std::chrono::milliseconds(1000));
}

// Adds every optional key on top of the minimal record, including edge values (version part 255,
// port 65535, settle 0) and explicit nulls, and checks that each one arrives unchanged.
TEST(StartConfigReader, FullRecordReadsEveryKey) {
  json doc = minimal_config();
  doc["candidateId"] = "c1";
  // An empty server list is read as empty; only an absent one takes the two defaults.
  doc["bootstrapDnsServers"] = json::array();
  doc["virtualDnsPeer"] = "fd00::2";
  doc["realityClientVersion"] = {1, 8, 255};
  doc["candidateSettleMs"] = 0;
  doc["verification"] = {{"host", "trace.example"}, {"port", 65535}, {"path", "/cdn-cgi/trace"}};
  // The second candidate gives relayEndpointUri as null, which reads as an empty optional, and it
  // leaves out relayServerAddress, which is accepted.
  doc["candidates"] = {{{"candidateId", "c1"}, {"egressId", "e1"}, {"endpointUri", "vless://a"},
                        {"serverAddress", "a:443"}, {"relayEndpointUri", "vless://r"},
                        {"relayServerAddress", "r:443"}},
                       {{"candidateId", "c2"}, {"egressId", "e2"}, {"endpointUri", "hy2://b"},
                        {"serverAddress", "b:443"}, {"relayEndpointUri", nullptr}}};
  // Duplicate candidate ids within a pool are kept as given, and a null mainExitCountryCode reads
  // as absent.
  doc["routing"] = {{"routeMode", "rule"}, {"rulePackagePath", "/rules.qvr"}, {"probeDomains", {"a.example"}},
                    {"pools", {{{"tag", "main"}, {"candidateIds", {"c1", "c1"}}, {"ruleSets", json::array()},
                                {"default", true}}}},
                    {"mainExitCountryCode", nullptr}};
  // Indented output shows that whitespace between tokens does not change what is read.
  auto config = read_start_config(doc.dump(2));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->candidate_id, "c1");
  EXPECT_TRUE(config->bootstrap_dns_servers.empty());  // the fallback applies at use
  EXPECT_EQ(config->virtual_dns_peer, "fd00::2");
  EXPECT_EQ(config->reality_client_version, (std::array<std::uint8_t, 3>{1, 8, 255}));
  EXPECT_EQ(config->verification, (VerificationConfig{"trace.example", 65535, "/cdn-cgi/trace"}));
  ASSERT_EQ(config->candidates.size(), 2u);
  EXPECT_EQ(config->candidates[0].relay_server_address, "r:443");
  EXPECT_FALSE(config->candidates[1].relay_endpoint_uri);
  ASSERT_TRUE(config->routing);
  EXPECT_EQ(config->routing->pools[0].candidate_ids, (std::vector<std::string>{"c1", "c1"}));
  EXPECT_TRUE(config->routing->pools[0].is_default);
  EXPECT_FALSE(config->routing->main_exit_country_code);
}

// Each case makes one edit to the minimal record, and every case must fail with
// invalid_configuration. The reader is strict about key spelling and case, nulls for keys that
// cannot be null, number and boolean kinds, integer widths, array lengths, path and address text,
// and the type of the root.
TEST(StartConfigReader, RefusesEveryDepartureFromTheForm) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  const Case cases[] = {
      {"unknown key", [](json& d) { d["extra"] = 1; }},
      {"key in other case", [](json& d) { d["EndpointUri"] = d["endpointUri"]; d.erase("endpointUri"); }},
      {"missing required", [](json& d) { d.erase("startupWaitMs"); }},
      {"null for required", [](json& d) { d["serverAddress"] = nullptr; }},
      {"null candidates", [](json& d) { d["candidates"] = nullptr; }},
      {"null bootstrap servers", [](json& d) { d["bootstrapDnsServers"] = nullptr; }},
      {"negative", [](json& d) { d["startupWaitMs"] = -1; }},
      {"string number", [](json& d) { d["startupWaitMs"] = "5000"; }},
      {"boolean as number", [](json& d) { d["requireSocketProtection"] = 0; }},
      {"two version parts", [](json& d) { d["realityClientVersion"] = {1, 8}; }},
      {"four version parts", [](json& d) { d["realityClientVersion"] = {1, 8, 24, 1}; }},
      {"version part over u8", [](json& d) { d["realityClientVersion"] = {1, 8, 256}; }},
      {"buffer over u32", [](json& d) { d["tun"]["tcpSendBufferBytes"] = 4294967296ULL; }},
      {"tun unknown key", [](json& d) { d["tun"]["MTU"] = 1400; }},
      {"port over u16", [](json& d) { d["verification"] = {{"host", "h"}, {"port", 65536}, {"path", "/"}}; }},
      {"verification path with space", [](json& d) { d["verification"] = {{"host", "h"}, {"port", 80}, {"path", "/a b"}}; }},
      {"verification path relative", [](json& d) { d["verification"] = {{"host", "h"}, {"port", 80}, {"path", "a"}}; }},
      {"verification path CRLF", [](json& d) { d["verification"] = {{"host", "h"}, {"port", 80}, {"path", "/\r\nX: y"}}; }},
      {"virtual peer not an address", [](json& d) { d["virtualDnsPeer"] = "dns.example"; }},
      {"virtual peer with port", [](json& d) { d["virtualDnsPeer"] = "10.0.0.1:53"; }},
      {"candidate missing egress", [](json& d) { d["candidates"] = {{{"candidateId", "a"}, {"endpointUri", "u"}, {"serverAddress", "s"}}}; }},
      {"routing path with NUL", [](json& d) {
         // Building the std::string with an explicit length keeps the embedded NUL; a plain
         // literal would end at the NUL.
         d["routing"] = {{"routeMode", "rule"}, {"rulePackagePath", std::string("/a\0b", 4)}, {"probeDomains", json::array()}, {"pools", json::array()}};
       }},
      {"pool default null", [](json& d) {
         // The default key may be true or false but not null.
         d["routing"] = {{"routeMode", "rule"}, {"rulePackagePath", "/a"}, {"probeDomains", json::array()},
                         {"pools", {{{"tag", "t"}, {"candidateIds", json::array()}, {"ruleSets", json::array()}, {"default", nullptr}}}}};
       }},
      {"root not object", [](json& d) { d = json::array({d}); }},
  };
  // Each case starts from a fresh copy, so edits never build up from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = minimal_config();
    c.edit(doc);
    auto config = read_start_config(doc.dump());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), StartError::invalid_configuration);
  }
}

// Works on the raw text because these forms disappear once the text is parsed into json: float and
// exponent spellings, duplicate keys, trailing data, a byte order mark and truncation.
TEST(StartConfigReader, RefusesNumberAndTextForms) {
  const std::string base = minimal_config().dump();
  // Replaces the first occurrence of from in the minimal text. The EXPECT_NE reports a pattern
  // that no longer matches that text.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, from.size(), to);
  };
  // Leading and trailing space, tab, CR and LF are accepted; the form feed case below shows that
  // other whitespace is not.
  EXPECT_TRUE(read_start_config(" \t\r\n" + base + " \n").has_value());
  // 2^64 overflows u64 and is refused, while 2^64 - 1 is accepted. A repeated key is refused even
  // when both values are equal.
  for (const std::string& text : std::vector<std::string>{
           replaced("\"startupWaitMs\":15000", "\"startupWaitMs\":15000.0"),
           replaced("\"startupWaitMs\":15000", "\"startupWaitMs\":15e3"),
           replaced("\"startupWaitMs\":15000", "\"startupWaitMs\":18446744073709551616"),
           replaced("\"startupWaitMs\":15000", "\"startupWaitMs\":15000,\"startupWaitMs\":15000"),
           base + "x",
           base + base,
           base + "\f",
           "\xEF\xBB\xBF" + base,
           std::string(),
           "{\"endpointUri\":\"a\"",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_start_config(text).has_value());
  }
  // The widest u64 passes the reader; ranges are checked later.
  EXPECT_TRUE(read_start_config(replaced("\"startupWaitMs\":15000", "\"startupWaitMs\":18446744073709551615")));
}

// 100000 unclosed brackets must fail cleanly rather than exhaust the stack. The balanced array
// 50000 levels deep checks the same for the connection options reader.
TEST(StartConfigReader, DeepNestingIsRefusedWithoutRecursion) {
  std::string deep(100000, '[');
  EXPECT_FALSE(read_start_config(deep).has_value());
  EXPECT_FALSE(read_connection_options(std::string(50000, '[') + std::string(50000, ']')).has_value());
}

// Nullable keys given null read as empty optionals, and duplicate ids in mainCandidateIds are
// kept. The refused texts cover a missing required key, a wrong element type, an unknown key, an
// escaped NUL, null for a required key and a leading byte order mark.
TEST(ConnectionOptionsReader, FormAndNulls) {
  auto options = read_connection_options(
      R"({"routeMode":"rule","rulePackagePath":"/r.qvr","mainCandidateIds":null,"mainExitCountryCode":null})");
  ASSERT_TRUE(options.has_value());
  EXPECT_FALSE(options->main_candidate_ids);
  EXPECT_FALSE(options->main_exit_country_code);
  auto full = read_connection_options(
      R"({"routeMode":"global","rulePackagePath":"/r","mainCandidateIds":["a","a"],"mainExitCountryCode":"us"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->main_candidate_ids, (std::vector<std::string>{"a", "a"}));
  for (std::string_view text : {
           R"({"routeMode":"rule"})",
           R"({"routeMode":"rule","rulePackagePath":"/r","mainCandidateIds":[1]})",
           R"({"routeMode":"rule","rulePackagePath":"/r","other":1})",
           R"({"routeMode":"rule","rulePackagePath":"/r\u0000.qvr"})",
           R"({"routeMode":null,"rulePackagePath":"/r"})",
           "\xEF\xBB\xBF" R"({"routeMode":"rule","rulePackagePath":"/r"})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_connection_options(text).has_value());
  }
}

// Dereferences without a check and relies on the minimal record always reading, which the first
// test asserts.
StartConfig valid_config() { return *read_start_config(minimal_config().dump()); }

// Edits the struct directly and bypasses the reader, so values the reader would refuse still reach
// the validator. Most cases sit on either side of a range end; for example, startup_wait_ms 99
// fails and 100 passes.
TEST(StartConfigValidation, RangeBoundaries) {
  struct Case {
    const char* name;
    std::function<void(StartConfig&)> edit;
    bool valid;
  };
  const Case cases[] = {
      {"startup 99", [](StartConfig& c) { c.startup_wait_ms = 99; }, false},
      {"startup 100", [](StartConfig& c) { c.startup_wait_ms = 100; }, true},
      {"startup 60000", [](StartConfig& c) { c.startup_wait_ms = 60000; }, true},
      {"startup 60001", [](StartConfig& c) { c.startup_wait_ms = 60001; }, false},
      {"bandwidth 999999", [](StartConfig& c) { c.receive_bandwidth_bps = 999999; }, false},
      {"bandwidth 1000000", [](StartConfig& c) { c.receive_bandwidth_bps = 1000000; }, true},
      {"bandwidth 10^10", [](StartConfig& c) { c.receive_bandwidth_bps = 10000000000; }, true},
      {"bandwidth 10^10+1", [](StartConfig& c) { c.receive_bandwidth_bps = 10000000001; }, false},
      {"padding 16384", [](StartConfig& c) { c.initial_padding_bytes = 16384; }, true},
      {"padding 16385", [](StartConfig& c) { c.initial_padding_bytes = 16385; }, false},
      {"settle 15001", [](StartConfig& c) { c.candidate_settle_ms = 15001; }, false},
      {"udp idle 0", [](StartConfig& c) { c.tun.udp_session_idle_ms = 0; }, false},
      {"udp idle one day", [](StartConfig& c) { c.tun.udp_session_idle_ms = 86400000; }, true},
      {"empty endpoint", [](StartConfig& c) { c.endpoint_uri.clear(); }, false},
      {"endpoint 8192", [](StartConfig& c) { c.endpoint_uri.assign(8192, 'a'); }, true},
      {"endpoint 8193", [](StartConfig& c) { c.endpoint_uri.assign(8193, 'a'); }, false},
      {"unsafe verification path", [](StartConfig& c) { c.verification = VerificationConfig{"h", 80, "/a\nb"}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartConfig config = valid_config();
    c.edit(config);
    // The second argument is false. The minimal record does not require socket protection, so that
    // argument plays no part here.
    auto result = validate_start_config(config, false);
    EXPECT_EQ(result.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(result.error(), StartError::invalid_configuration);
    }
  }
}

// With protection required, passing true succeeds and passing false fails with
// socket_protection_required. Once a range is also broken, invalid_configuration is reported
// instead, so range errors take precedence.
TEST(StartConfigValidation, RangesWinOverMissingProtector) {
  StartConfig config = valid_config();
  config.require_socket_protection = true;
  EXPECT_TRUE(validate_start_config(config, true).has_value());
  EXPECT_EQ(validate_start_config(config, false).error(), StartError::socket_protection_required);
  config.endpoint_uri.clear();
  EXPECT_EQ(validate_start_config(config, false).error(), StartError::invalid_configuration);
}

// The fields are in the order connect, handshake, idle. Every time-out from 1 ms to 86400000 ms
// (one day) is accepted; 0, one past a day and the u64 maximum are refused.
TEST(StartConfigRules, TimeoutPolicyLimits) {
  StartConfig config = valid_config();
  config.timeout = {86400000, 1, 86400000};
  auto policy = timeout_policy(config);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->connect(), std::chrono::seconds(86400));
  EXPECT_EQ(policy->handshake(), std::chrono::milliseconds(1));
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{86400001}, ~std::uint64_t{0}}) {
    config.timeout = {5000, bad, 5000};
    EXPECT_FALSE(timeout_policy(config).has_value()) << bad;
  }
}

TEST(StartConfigRules, MainExitCountry) {
  auto country = [](std::optional<std::string> code) {
    ConnectionOptions options;
    options.main_exit_country_code = std::move(code);
    return main_exit_country(options);
  };
  // The result is an expected holding an optional. The first * unwraps the success, and the
  // comparison checks that the optional is empty.
  EXPECT_EQ(*country(std::nullopt), std::nullopt);
  EXPECT_EQ(*country("   "), std::nullopt);
  // Surrounding whitespace is trimmed and the two letters are upper-cased; text that is only
  // whitespace means no country.
  EXPECT_EQ(*country(" jp\t"), "JP");
  EXPECT_EQ(*country("\xe3\x80\x80uS"), "US");  // ideographic space trimmed
  // Refused: three letters, a digit, a non-ASCII letter and whitespace inside the code.
  for (const char* bad : {"usa", "u1", "\xc3\xa9", "u s"}) {
    SCOPED_TRACE(bad);
    auto result = country(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), StartError::invalid_configuration);
  }
}

// IPv6 literals are bracketed and written in compressed form; IPv4 addresses and names pass
// through as host:port.
TEST(StartConfigRules, EndpointAddress) {
  EXPECT_EQ(endpoint_address("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(endpoint_address("2001:0db8:0:0:0:0:0:1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(endpoint_address("192.0.2.1", 443), "192.0.2.1:443");
  EXPECT_EQ(endpoint_address("edge.example", 8443), "edge.example:8443");
  // An octet with a leading zero is not parsed as IPv4, so the text is kept unchanged as a host
  // name.
  EXPECT_EQ(endpoint_address("01.2.3.4", 1), "01.2.3.4:1");  // not an address: taken as a name
}

// Keeps only bare IP literals, at most four, in input order and with duplicates kept. When none
// survives, or the list is empty or null, the default bootstrap servers are returned.
TEST(StartConfigRules, ValidDnsServers) {
  std::vector<std::string> five = {"9.9.9.9", "1.0.0.1", "8.8.4.4", "9.9.9.10", "1.1.1.2"};
  EXPECT_EQ(valid_dns_servers(&five), (std::vector<std::string>{"9.9.9.9", "1.0.0.1", "8.8.4.4", "9.9.9.10"}));
  std::vector<std::string> mixed = {"dns.example", "2606:4700::1111"};
  EXPECT_EQ(valid_dns_servers(&mixed), std::vector<std::string>{"2606:4700::1111"});
  std::vector<std::string> decorated = {"9.9.9.9:53", "[2606:4700::1111]", " 9.9.9.9"};
  EXPECT_EQ(valid_dns_servers(&decorated), default_bootstrap_dns_servers());
  std::vector<std::string> twice = {"9.9.9.9", "9.9.9.9"};
  EXPECT_EQ(valid_dns_servers(&twice), twice);
  std::vector<std::string> empty;
  EXPECT_EQ(valid_dns_servers(&empty), default_bootstrap_dns_servers());
  EXPECT_EQ(valid_dns_servers(nullptr), default_bootstrap_dns_servers());
}

// Both the config and a candidate print their URIs only as [REDACTED]. The find checks that
// neither the endpoint nor the relay user part appears.
TEST(StartConfigRules, PrintingRedactsUris) {
  StartConfig config = valid_config();
  config.endpoint_uri = "vless://secret-user@host";
  config.candidates.push_back({"c", "e", "vless://secret-user@host", "host:443", "vless://relay-secret@r", "r:1"});
  std::ostringstream out;
  out << config << config.candidates[0];
  EXPECT_EQ(out.str().find("secret"), std::string::npos);
  EXPECT_NE(out.str().find("[REDACTED]"), std::string::npos);
}

}  // namespace
}  // namespace qc::runtime

namespace qc::runtime {
namespace {

// Keeps the lower-cased host of each http or https URL, removing user info, port and path and
// keeping IPv6 brackets. Text with no scheme, a space in the host or another scheme is dropped,
// and at most 16 hosts are returned, in input order.
TEST(StartConfigRules, ProbeDomains) {
  std::vector<std::string> urls = {"https://Mixed.Example.COM/path", "bare.example.com", "not a url",
                                   "https://[2001:db8::1]/", "http://user@host.example:8080/x",
                                   "https://bad host/", "mailto:someone@example.com"};
  EXPECT_EQ(probe_domains(urls), (std::vector<std::string>{"mixed.example.com", "[2001:db8::1]", "host.example"}));
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("https://h" + std::to_string(i) + ".example/");
  auto hosts = probe_domains(twenty);
  ASSERT_EQ(hosts.size(), 16u);
  EXPECT_EQ(hosts.back(), "h15.example");
}

}  // namespace
}  // namespace qc::runtime

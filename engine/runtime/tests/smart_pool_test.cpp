/*
 * Tests parse_smart_pool, which reads the smart pool JSON into a QuorCoreInput and forgives nearly
 * every defect. Text that is not a JSON object reads as an empty input, a bad value leaves its
 * field unset or at its default, and only a document over kSmartPoolMaxBytes is an error. parse
 * expects success and falls back to an empty input. with_mtu places a raw JSON value at
 * quorCore.tun.mtu so the number reader can be probed through one field. Cases cover number and
 * text readers, narrowing, identifiers, list limits, pool selection and reselect settings.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/smart_pool.h"

namespace qc::runtime {
namespace {

QuorCoreInput parse(std::string_view text) {
  auto parsed = parse_smart_pool(text);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? *parsed : QuorCoreInput{};
}

std::string with_mtu(std::string_view mtu) {
  return R"({"quorCore":{"tun":{"mtu":)" + std::string(mtu) + "}}}";
}

TEST(SmartPool, NonObjectDocumentsReadAsEmpty) {
  // An object whose quorCore is not an object and whose pools is not an array reads as empty, just
  // like the non-objects.
  for (std::string_view text : {"", "null", "[1,2]", "42", "{not json", R"({"quorCore":7,"pools":"x"})"}) {
    SCOPED_TRACE(text);
    auto input = parse(text);
    EXPECT_EQ(input.selector_tag, "quorvelin-smart");
    EXPECT_TRUE(input.pools.empty());
    EXPECT_FALSE(input.tun.mtu);
    EXPECT_FALSE(input.startup_wait_ms);
    EXPECT_FALSE(input.reselect.enabled);
    EXPECT_EQ(input.reselect.main_scope, ReselectScope::egress);
    EXPECT_TRUE(input.reselect.numbers.empty());
  }
}

TEST(SmartPool, SizeLimitIsTheOnlyFailure) {
  std::string document = R"({"selectorTag":"x"})";
  // Space padding keeps the JSON valid, so only the size decides: exactly kSmartPoolMaxBytes
  // parses and one more byte fails.
  document.resize(kSmartPoolMaxBytes, ' ');
  auto at_limit = parse_smart_pool(document);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->selector_tag, "x");
  document.push_back(' ');
  auto over = parse_smart_pool(document);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), SmartPoolError::too_large);
}

TEST(SmartPool, LenientNumberReader) {
  struct Case {
    std::string_view mtu;
    std::optional<std::uint64_t> expected;
  };
  // Accepted are non-negative JSON numbers, including whole-valued fractions and exponents, and
  // strings of plain digits with surrounding whitespace. Signed, hex, empty or 21-digit strings,
  // real fractions and non-numbers read as absent. Integer literals reach 2^64 - 1, but a number
  // written with a fraction part is accepted only up to 2^53 - 1.
  const Case cases[] = {
      {"1420", 1420},
      {"\"1420\"", 1420},
      {"\" 1420\\t\"", 1420},
      {"1420.0", 1420},
      {"-0.0", 0},
      {"-0", 0},
      {"1.42e3", 1420},
      {"1700", 1700},  // read; the range is applied later
      {"1420.5", std::nullopt},
      {"-1", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"\"+1420\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"18446744073709551615\"", 18446744073709551615ULL},
      {"\"18446744073709551616\"", std::nullopt},  // 20 digits, overflows
      {"\"000000000000000000001\"", std::nullopt},  // 21 digits
      {"18446744073709551615", 18446744073709551615ULL},
      {"9007199254740991.0", 9007199254740991ULL},
      {"9007199254740992.0", std::nullopt},
      {"9007199254740992", 9007199254740992ULL},
      {"[1420]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    EXPECT_EQ(parse(with_mtu(c.mtu)).tun.mtu, c.expected);
  }
}

TEST(SmartPool, NumberBeyondADoubleIsAbsentAndTheRestIsRead) {
  struct Case {
    std::string_view mtu;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1E+400", std::nullopt},
      {"1e-400", 0},  // underflow reads as zero
      {"\"1e400\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    // Values too large for a double are read as absent instead of failing the document.
    // startupWaitMs 1e400 and the element 1e999 are skipped, the host string containing 1e400
    // stays text, and the fields around them keep their values.
    auto input = parse(R"({"selectorTag":"kept","quorCore":{"startupWaitMs":1e400,"verification":{"host":"1e400\"x"},
        "tun":{"mtu":)" + std::string(c.mtu) + R"(,"maxTcpSessions":64}},"other":[1e999,"a"]})");
    EXPECT_EQ(input.tun.mtu, c.expected);
    EXPECT_FALSE(input.startup_wait_ms);
    EXPECT_EQ(input.tun.max_tcp_sessions, 64u);
    EXPECT_EQ(input.selector_tag, "kept");
    EXPECT_EQ(input.verification.host, "1e400\"x");
  }
  // Still not JSON: read as empty.
  EXPECT_FALSE(parse(R"({"quorCore":{"tun":{"mtu":1e400,"maxTcpSessions":64}})").tun.max_tcp_sessions);
}

TEST(SmartPool, NarrowingReaders) {
  // Numbers are checked against the range of their field. Port 65536, prefix 256 and a receive
  // buffer of 2^32 are absent, while 4294967295 fits. Text values are trimmed, and an all-space
  // path reads as absent.
  auto input = parse(R"({"quorCore":{
      "verification":{"port":65536,"host":"  trace.example  ","path":"   "},
      "tun":{"ipv4Prefix":256,"tcpReceiveBufferBytes":4294967296,"tcpSendBufferBytes":4294967295,
             "ipv4Address":" 10.1.2.3 "}}})");
  EXPECT_FALSE(input.verification.port);
  EXPECT_EQ(input.verification.host, "trace.example");
  EXPECT_FALSE(input.verification.path);
  EXPECT_FALSE(input.tun.ipv4_prefix);
  EXPECT_FALSE(input.tun.tcp_receive_buffer_bytes);
  EXPECT_EQ(input.tun.tcp_send_buffer_bytes, 4294967295u);
  EXPECT_EQ(input.tun.ipv4_address, "10.1.2.3");
  EXPECT_EQ(parse(R"({"quorCore":{"verification":{"port":65535},"tun":{"ipv4Prefix":255}}})").verification.port,
            65535);
}

TEST(SmartPool, DuplicateKeysKeepTheLastValue) {
  EXPECT_EQ(parse(R"({"selectorTag":"first","selectorTag":"second"})").selector_tag, "second");
}

TEST(SmartPool, SelectorTagMustBeAnIdentifier) {
  // A tag is trimmed and must be 1 to 128 characters of letters, digits, '-', '_' and '.'.
  // Anything else leaves the default quorvelin-smart.
  EXPECT_EQ(parse(R"({"selectorTag":" my-pool_1.a "})").selector_tag, "my-pool_1.a");
  EXPECT_EQ(parse(R"({"selectorTag":"has space"})").selector_tag, "quorvelin-smart");
  EXPECT_EQ(parse(R"({"selectorTag":""})").selector_tag, "quorvelin-smart");
  EXPECT_EQ(parse(R"({"selectorTag":")" + std::string(129, 'a') + "\"}").selector_tag, "quorvelin-smart");
  EXPECT_EQ(parse(R"({"selectorTag":")" + std::string(128, 'a') + "\"}").selector_tag, std::string(128, 'a'));
}

TEST(SmartPool, TextListsTrimSkipAndDeduplicate) {
  nlohmann::json urls = nlohmann::json::array();
  urls.push_back(7);
  urls.push_back("  ");
  urls.push_back(" https://a.example/ ");
  urls.push_back("https://a.example/");
  // Entries are trimmed, blanks and non-strings are skipped and duplicates are dropped, then the
  // list is cut at 64: a.example plus h0 to h62.
  for (int i = 0; i < 70; ++i) urls.push_back("https://h" + std::to_string(i) + ".example/");
  auto input = parse(nlohmann::json{{"probeUrls", urls}}.dump());
  ASSERT_EQ(input.probe_urls.size(), 64u);
  EXPECT_EQ(input.probe_urls[0], "https://a.example/");
  EXPECT_EQ(input.probe_urls[1], "https://h0.example/");
  EXPECT_EQ(input.probe_urls[63], "https://h62.example/");
}

nlohmann::json pool(std::string tag, std::vector<std::string> ids, bool is_default = false) {
  return {{"tag", tag}, {"candidateIds", ids}, {"default", is_default}};
}

TEST(SmartPool, PoolRules) {
  // A pool is kept only if it has a valid, unseen tag and at least one valid id left after
  // trimming, deduplication and dropping invalid ids. The first kept default stays the default,
  // later default flags read false, and rule sets keep only valid names.
  nlohmann::json pools = nlohmann::json::array();
  pools.push_back("not an object");
  pools.push_back({{"candidateIds", {"a"}}, {"default", true}});  // no tag
  pools.push_back(pool("bad tag", {"a"}, true));
  pools.push_back(pool("empty", {"bad id", ""}, true));  // no valid id left
  pools.push_back(pool("main", {"a", "b", "a", "bad/id", " c "}, true));
  pools.push_back(pool("main", {"z"}));  // same tag again
  pools.push_back(pool("second", {"x"}, true));  // a later default reads as false
  pools.back()["ruleSets"] = {"geosite-ai", "bad set", 3};
  auto input = parse(nlohmann::json{{"pools", pools}}.dump());
  ASSERT_EQ(input.pools.size(), 2u);
  EXPECT_EQ(input.pools[0].tag, "main");
  EXPECT_TRUE(input.pools[0].is_default);
  EXPECT_EQ(input.pools[0].candidate_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(input.pools[0].rule_sets.empty());
  EXPECT_EQ(input.pools[1].tag, "second");
  EXPECT_FALSE(input.pools[1].is_default);
  EXPECT_EQ(input.pools[1].rule_sets, std::vector<std::string>{"geosite-ai"});
}

TEST(SmartPool, PoolsWithoutDefaultAreDropped) {
  nlohmann::json pools = {pool("a", {"x"}), pool("b", {"y"})};
  // Without a default pool, every pool is dropped.
  EXPECT_TRUE(parse(nlohmann::json{{"pools", pools}}.dump()).pools.empty());
}

TEST(SmartPool, AtMostFifteenPoolsBesideTheDefault) {
  nlohmann::json pools = nlohmann::json::array();
  // With p18 as the default, p1 to p15 and then p18 are kept, and p16, p17, p19 and p20 are
  // dropped.
  for (int i = 1; i <= 20; ++i) pools.push_back(pool("p" + std::to_string(i), {"x"}, i == 18));
  auto input = parse(nlohmann::json{{"pools", pools}}.dump());
  ASSERT_EQ(input.pools.size(), 16u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(input.pools[i].tag, "p" + std::to_string(i + 1));
  EXPECT_EQ(input.pools[15].tag, "p18");
  EXPECT_TRUE(input.pools[15].is_default);
}

TEST(SmartPool, CandidateIdsKeepFirst512ValidDistinct) {
  std::vector<std::string> ids = {"bad id", "id-0"};
  // "bad id" is dropped and the repeated id-0 counts once, so the 512 kept ids run from id-0 to
  // id-511.
  for (int i = 0; i < 600; ++i) ids.push_back("id-" + std::to_string(i));
  auto input = parse(nlohmann::json{{"pools", {pool("main", ids, true)}}}.dump());
  ASSERT_EQ(input.pools.size(), 1u);
  ASSERT_EQ(input.pools[0].candidate_ids.size(), 512u);
  EXPECT_EQ(input.pools[0].candidate_ids.front(), "id-0");
  EXPECT_EQ(input.pools[0].candidate_ids.back(), "id-511");
}

TEST(SmartPool, ReselectSettings) {
  // enabled must be JSON true and scopes are matched case-sensitively, so the string "true" leaves
  // reselect off and COUNTRY leaves the main scope at egress.
  auto off = parse(R"({"reselect":{"enabled":"true","mainScope":"COUNTRY","extraScope":"any"}})");
  EXPECT_FALSE(off.reselect.enabled);
  EXPECT_EQ(off.reselect.main_scope, ReselectScope::egress);
  EXPECT_EQ(off.reselect.extra_scope, ReselectScope::any);

  // Scope text is trimmed. Numeric strings count, while negative numbers and unknown keys are
  // dropped, so numbers holds only tickMs and returnHoldMs.
  auto on = parse(R"({"reselect":{"enabled":true,"mainScope":" off ","returnHoldMs":"7","tickMs":5000,
                       "windowMs":-1,"bogus":3}})");
  EXPECT_TRUE(on.reselect.enabled);
  EXPECT_EQ(on.reselect.main_scope, ReselectScope::off);
  ASSERT_EQ(on.reselect.numbers.size(), 2u);
  EXPECT_EQ(on.reselect.numbers[0].first, "tickMs");  // table order, not document order
  EXPECT_EQ(on.reselect.number("returnHoldMs"), 7u);
  EXPECT_FALSE(on.reselect.number("windowMs"));
}

TEST(SmartPool, NetworkChangeAndTimeouts) {
  // settleMs given as a string is read, idleMs 1.5 is not whole and reads as absent, and
  // handshakeMs stays unset. The reality version text is only trimmed at this stage.
  auto input = parse(R"({"quorCore":{"networkChange":{"enabled":false,"settleMs":"250"},
                          "timeout":{"connectMs":100,"idleMs":1.5},"realityClientVersion":"  1.8.24 "}})");
  EXPECT_EQ(input.network_change.enabled, false);
  EXPECT_EQ(input.network_change.settle_ms, 250u);
  EXPECT_EQ(input.timeout.connect_ms, 100u);
  EXPECT_FALSE(input.timeout.handshake_ms);
  EXPECT_FALSE(input.timeout.idle_ms);
  EXPECT_EQ(input.reality_client_version, "1.8.24");
}

}  // namespace
}  // namespace qc::runtime

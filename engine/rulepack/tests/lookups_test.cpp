/*
 * Tests the pack lookups against the "lookups" fixture pack and against plain reference
 * definitions. The fixture tests load a fresh pack in SetUp and compare the rule-set masks from
 * match_domain, match_ip and mask_for_names with hand-written expectations. The standalone tests
 * check PrefixIndex and KeywordMatcher against brute-force scans on seeded random inputs,
 * normalize_name and suffix_matches on edge cases, and the regex set's one-by-one fallback against
 * the whole set.
 */
#include "rulepack/lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "rulepack/name.h"
#include "rulepack/tests/test_files.h"

namespace qc::rulepack {
namespace {

// Bits of the "lookups" fixture, in ruleSetNames order.
enum Bit : unsigned { kExact, kSuffix, kKeyword, kRegex, kV4, kV6, kCom, kNonAscii, kKeyword2, kUpper, kRegex2,
                      kV4Host, kV4All, kV4One, kV6Doc };
// Bit positions follow the enumerator order, so bit(kRegex) is bit(3), the value 8; the enum must
// stay aligned with the fixture's ruleSetNames.
constexpr std::uint64_t bit(unsigned i) { return std::uint64_t(1) << i; }

class Lookups : public ::testing::Test {
 protected:
  // An ASSERT failure here stops the test before its body runs, so each TEST_F body can use pack
  // without checking it.
  void SetUp() override {
    auto loaded = RulePack::from_bytes(test::fixture("lookups"));
    ASSERT_TRUE(loaded);
    pack = *loaded;
  }
  std::shared_ptr<const RulePack> pack;
};

TEST_F(Lookups, DomainTable) {
  // The bits every name at or under example.com carries besides kExact: the suffix rule, the com
  // rule and both keyword rules.
  const std::uint64_t ex = bit(kSuffix) | bit(kCom) | bit(kKeyword) | bit(kKeyword2);
  struct Case {
    std::string name;
    std::uint64_t mask;
  };
  // Each raw name is paired with the full mask expected after normalization: outer ASCII and
  // Unicode white space and trailing dots are cut, ASCII letters are lower-cased, and over-long
  // encodings stay as bytes so the name no longer equals example.com.
  const std::vector<Case> cases = {
      {"example.com", bit(kExact) | ex},
      {"  EXAMPLE.Com.. ", bit(kExact) | ex},
      {"\xE3\x80\x80" "example.com\xC2\xA0", bit(kExact) | ex},  // Unicode white space trimmed
      // Over-long encodings of white space are malformed bytes and stay.
      {"\xC0\xA0" "example.com", bit(kCom) | bit(kKeyword) | bit(kKeyword2)},
      {"\xF0\x83\x80\x80" "example.com", bit(kCom) | bit(kKeyword) | bit(kKeyword2)},
      {"example.com\xE0\x82\xA0", bit(kKeyword) | bit(kKeyword2)},
      {"a.example.com", ex},
      {"a.b.example.com", ex},
      {"badexample.com", bit(kCom) | bit(kKeyword) | bit(kKeyword2)},
      {"example.com.au", bit(kKeyword) | bit(kKeyword2)},
      {"com", bit(kCom)},
      {"", 0},
      {"   ", 0},
      {"...", 0},
      {"ample", bit(kKeyword)},
      {"ampl", 0},
      {"upper.net", 0},  // the keyword "Upper" holds a capital and never matches
      {"ad12.example.org", bit(kRegex) | bit(kKeyword)},
      {"AD12.x", bit(kRegex)},
      {"x.ad12.y", 0},
      {"some-tracker", bit(kRegex2)},
      {"some-tracker.", bit(kRegex2)},
      {"b\xC3\xBC" "cher.de", bit(kNonAscii)},
      {"B\xC3\xBC" "CHER.DE", bit(kNonAscii)},
      {"b\xC3\x9C" "cher.de", 0},  // non-ASCII letters are not lower-cased
      {"zero.example", bit(kKeyword)},  // a map value of 0 adds no bit
      {"a..com", bit(kCom)},
      {".com", bit(kCom)},
  };
  // The name is printed in quotes on failure so leading and trailing spaces stay visible.
  for (const Case& c : cases) EXPECT_EQ(match_domain(*pack, c.name), c.mask) << '"' << c.name << '"';
}

TEST_F(Lookups, IpTable) {
  using V4 = std::array<std::uint8_t, 4>;
  using V6 = std::array<std::uint8_t, 16>;
  const std::uint64_t ten = bit(kV4) | bit(kV4Host) | bit(kV4All);
  EXPECT_EQ(match_ip(*pack, V4{10, 255, 255, 255}), ten);
  EXPECT_EQ(match_ip(*pack, V4{10, 0, 0, 0}), ten);
  EXPECT_EQ(match_ip(*pack, V4{11, 0, 0, 0}), bit(kV4All));
  EXPECT_EQ(match_ip(*pack, V4{192, 0, 2, 7}), bit(kV4All) | bit(kV4One));
  EXPECT_EQ(match_ip(*pack, V4{192, 0, 2, 8}), bit(kV4All));
  EXPECT_EQ(match_ip(*pack, V4{255, 255, 255, 255}), bit(kV4All));
  V6 mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10;
  mapped[15] = 1;
  EXPECT_EQ(match_ip(*pack, mapped), bit(kV6)) << "::ffff:10.0.0.1 is IPv6 here";
  // The unlisted bytes are zero, so this is 2001:db8:ff00::, inside the kV6Doc prefix.
  V6 doc{0x20, 0x01, 0x0d, 0xb8, 0xff};
  EXPECT_EQ(match_ip(*pack, doc), bit(kV6) | bit(kV6Doc));
  V6 all_ones;
  all_ones.fill(0xFF);
  EXPECT_EQ(match_ip(*pack, all_ones), bit(kV6));
}

TEST_F(Lookups, MaskForNames) {
  // An empty list gives mask 0 rather than an error.
  const std::vector<std::string> none;
  EXPECT_EQ(*mask_for_names(*pack, none), 0u);
  // A repeated name adds its bit once; one unknown name fails the whole call even when the others
  // are known, and names match case-sensitively.
  const std::vector<std::string> two = {"regex", "v6", "regex"};
  EXPECT_EQ(*mask_for_names(*pack, two), bit(kRegex) | bit(kV6));
  const std::vector<std::string> absent = {"regex", "nope"};
  EXPECT_EQ(mask_for_names(*pack, absent).error(), RulePackError::UnknownRuleSet);
  const std::vector<std::string> other_case = {"Regex"};
  EXPECT_FALSE(mask_for_names(*pack, other_case));
}

// The flattened prefix index against the plain definition: OR over every
// containing prefix, on random nested and overlapping prefixes.
TEST(PrefixIndex, AgreesWithLinearScan) {
  // Fixed seeds make every random case the same on each run.
  std::mt19937_64 rng(11);
  std::vector<Ipv4Prefix> v4;
  for (int i = 0; i < 400; ++i) {
    Ipv4Prefix p;
    // Masking with 0x0F0F0FFF packs addresses into a small space, so random prefixes often nest
    // and overlap; lengths run 0..32, including the match-all length 0.
    const auto a = static_cast<std::uint32_t>(rng()) & 0x0F0F0FFFu;  // crowd them so they nest
    p.address = {std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)};
    p.prefix_length = static_cast<std::uint8_t>(rng() % 33);
    p.mask = std::uint64_t(1) << (rng() % 64);
    v4.push_back(p);
  }
  const PrefixIndex index(v4);
  for (int i = 0; i < 20000; ++i) {
    // Odd iterations draw from the crowded space and even ones from all 32 bits, so the lookups
    // test both frequent hits and misses.
    const auto a = static_cast<std::uint32_t>(rng()) & (i % 2 ? 0x0F0F0FFFu : 0xFFFFFFFFu);
    std::uint64_t expected = 0;
    for (const Ipv4Prefix& p : v4) {
      const std::uint32_t net = std::uint32_t(p.address[0]) << 24 | p.address[1] << 16 | p.address[2] << 8 | p.address[3];
      // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined; length 24
      // gives 0xFFFFFF00.
      const std::uint32_t m = p.prefix_length == 0 ? 0 : ~std::uint32_t(0) << (32 - p.prefix_length);
      if ((a & m) == (net & m)) expected |= p.mask;
    }
    ASSERT_EQ(index.lookup(a), expected) << a;
  }
}

TEST(KeywordMatcher, AgreesWithSubstringSearch) {
  std::mt19937_64 rng(5);
  auto word = [&](std::size_t max) {
    // Words over the four characters a, b, dot and c make keyword hits frequent; keywords are 1..5
    // characters, texts 1..20.
    std::string s(1 + rng() % max, 'a');
    for (char& c : s) c = "ab.c"[rng() % 4];
    return s;
  };
  std::vector<std::pair<std::string, std::uint64_t>> keywords;
  for (int i = 0; i < 60; ++i) keywords.emplace_back(word(5), std::uint64_t(1) << (i % 64));
  const KeywordMatcher matcher(keywords);
  // A table too large for the automaton is searched keyword by keyword.
  auto large_table = keywords;
  // None of these long keywords can occur in a text of at most 20 characters, so both matchers
  // must give the same expected mask.
  for (int i = 0; i < 1500; ++i) large_table.emplace_back(std::string(200, 'x') + std::to_string(i), 1);
  const KeywordMatcher plain(large_table);
  for (int i = 0; i < 5000; ++i) {
    const std::string text = word(20);
    std::uint64_t expected = 0;
    for (const auto& [k, m] : keywords)
      if (text.find(k) != std::string::npos) expected |= m;
    ASSERT_EQ(matcher.match(text), expected) << text;
    ASSERT_EQ(plain.match(text), expected) << text;
  }
}

TEST(NameNormalization, TrimsDotsAndCase) {
  // '. .' gives '. ', so white space is trimmed before the trailing dots are cut and not again
  // afterwards; the two-byte É stays upper-case because only ASCII letters are folded.
  EXPECT_EQ(normalize_name(" \tExample.COM.. \n"), "example.com");
  EXPECT_EQ(normalize_name("\xE2\x80\x83x\xE2\x80\x83"), "x");
  EXPECT_EQ(normalize_name("\xC3\x89.A"), "\xC3\x89.a");
  EXPECT_EQ(normalize_name(". ."), ". ");
  // A suffix match needs a label boundary: equal names match, badexample.com does not match
  // example.com.
  EXPECT_TRUE(suffix_matches("a.example.com", "example.com"));
  EXPECT_TRUE(suffix_matches("example.com", "example.com"));
  EXPECT_FALSE(suffix_matches("badexample.com", "example.com"));
}

// An over-long encoding reads as white space only to a lax decoder; the name
// keeps it, so it never stands for the bare name.
TEST(NameNormalization, KeepsOverlongWhiteSpace) {
  const struct {
    std::string text;
    std::string normalized;
  } cases[] = {
      {"\xC0\xA0" "A.b", "\xC0\xA0" "a.b"},
      {"a.B.\xC0\xA0", "a.b.\xC0\xA0"},
      {"\xE0\x80\xA0" "a", "\xE0\x80\xA0" "a"},
      {"a\xE0\x82\xA0", "a\xE0\x82\xA0"},
      {" \xE0\x82\xA0 ", "\xE0\x82\xA0"},
      {"\xF0\x80\x80\xA0" "a\xC0\x89", "\xF0\x80\x80\xA0" "a\xC0\x89"},
  };
  // SCOPED_TRACE prints the input escaped, since these bytes are not valid UTF-8.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(normalize_name(c.text), c.normalized);
  }
}

}  // namespace
}  // namespace qc::rulepack

namespace qc::rulepack {
namespace {

// The one-by-one fallback (used when the set's automaton runs out of memory)
// finds exactly what the set finds.
TEST(RegexSet, FallbackAgreesWithTheSet) {
  // The patterns cover anchors, alternation, counted repetition and the \d class, so both paths
  // handle the same regex features.
  auto set = RegexSet::compile({"^ad[0-9]+\\.", "tracker$", "(^|\\.)cdn[a-z]*\\.", "X{2,}", "\\d\\d\\d"});
  ASSERT_TRUE(set);
  for (const char* text : {"ad12.example", "a-tracker", "img.cdnfast.net", "axxb", "n123", "nothing", "AD1.TRACKER"}) {
    std::vector<std::size_t> from_set, one_by_one;
    (*set)->for_each_match(text, [&](std::size_t i) { from_set.push_back(i); });
    (*set)->for_each_match_one_by_one(text, [&](std::size_t i) { one_by_one.push_back(i); });
    // Only from_set is sorted: the set may report indices in any order, while the one-by-one pass
    // is expected to give them ascending.
    std::sort(from_set.begin(), from_set.end());
    EXPECT_EQ(from_set, one_by_one) << text;
  }
  // A compile error becomes InvalidRegex, also when only one of several patterns is bad.
  EXPECT_EQ(RegexSet::compile({"a(b"}).error(), RulePackError::InvalidRegex);
  EXPECT_EQ(RegexSet::compile({"ok", "[z-a]"}).error(), RulePackError::InvalidRegex);
}

}  // namespace
}  // namespace qc::rulepack

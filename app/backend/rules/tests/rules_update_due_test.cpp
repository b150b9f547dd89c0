/*
 * Checks when a rule-pack update is due from its stored stamp and the current time, how strictly
 * UTC stamps are parsed, and that sha256_hex gives lowercase hex.
 */
#include <gtest/gtest.h>

#include "app/backend/rules/rule_pack_update.h"

namespace qv::app::rules {
namespace {

TEST(RulesUpdateDue, AgeAndStampText) {
  const std::int64_t stored = *parse_utc_stamp("2026-12-14T10:00:00Z");
  const std::pair<std::int64_t, bool> ages[] = {
      {0, false}, {86399, false}, {86400, true}, {86401, true}, {-3600, false}, {10 * 86400, true}};
  for (const auto& [age, due] : ages) {
    EXPECT_EQ(rules_update_due(std::string("2026-12-14T10:00:00Z"), stored + age), due) << age;
  }
  EXPECT_TRUE(rules_update_due(std::nullopt, stored));
  // Far apart values saturate instead of wrapping.
  EXPECT_TRUE(rules_update_due(std::string("0000-01-01T00:00:00Z"), INT64_MAX));
  EXPECT_FALSE(rules_update_due(std::string("9999-12-31T23:59:59Z"), INT64_MIN));
}

TEST(RulesUpdateDue, AnUnreadableStampIsDueOnceOnly) {
  // The parser rejects each of these texts: an empty one, a word, a 30 February, a space in place
  // of T, and one with no trailing Z.
  for (const char* text : {"", "yesterday", "2026-02-30T00:00:00Z", "2026-12-14 10:00:00Z", "2026-12-14T10:00:00"}) {
    EXPECT_TRUE(rules_update_due(std::string(text), 1000)) << '"' << text << '"';
    // The same text given a second time is no longer due, so an unreadable stamp starts one update
    // and no more.
    EXPECT_FALSE(rules_update_due(std::string(text), 1000)) << '"' << text << '"';
  }
}

TEST(RulesUpdateDue, StampParsing) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:34:56Z", 951827696},
      {"2026-12-14T20:15:58Z", 1797279358},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T20:15:5aZ", std::nullopt},
      {"+026-12-14T20:15:58Z", std::nullopt},
      {" 2026-12-14T20:15:58Z", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_utc_stamp(text), expected) << text;
}

TEST(PackHash, LowercaseHexOfTheWholeFile) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qv::app::rules

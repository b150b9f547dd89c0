/*
 * Tests RulePack::from_bytes. Every fixture named in the manifest must give its declared outcome,
 * sizes outside the limits are refused, a good pack exposes the expected metadata, tables and
 * debug_string, and message returns its fixed texts.
 */
#include "rulepack/rule_pack.h"

#include <gtest/gtest.h>

#include <map>

#include "rulepack/tests/test_files.h"

namespace qc::rulepack {
namespace {

std::string outcome(const Expected<std::shared_ptr<const RulePack>, RulePackError>& result) {
  if (result) return "ok";
  // Only the outcomes the fixtures declare are named; names.at throws for any other error, which
  // fails the test.
  static const std::map<RulePackError, std::string> names = {
      {RulePackError::Malformed, "Malformed"},       {RulePackError::Checksum, "Checksum"},
      {RulePackError::Metadata, "Metadata"},         {RulePackError::InvalidRegex, "InvalidRegex"},
      {RulePackError::UnknownRuleSet, "UnknownRuleSet"}};
  return names.at(result.error());
}

// Every fixture pack, damaged or not, gives the outcome its writer declared;
// damaged packs each carry one fault (or two, to show which is tested first).
TEST(RulePackReader, FixturesGiveTheirDeclaredOutcome) {
  const auto cases = test::manifest();
  ASSERT_GT(cases.size(), 60u);
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(outcome(RulePack::from_bytes(test::fixture(name))), expected) << name;
  }
}

TEST(RulePackReader, SizeLimits) {
  // One byte over kMaxFileBytes and an empty buffer both give Malformed.
  EXPECT_EQ(outcome(RulePack::from_bytes(std::vector<std::uint8_t>(RulePack::kMaxFileBytes + 1, 0))), "Malformed");
  EXPECT_EQ(outcome(RulePack::from_bytes({})), "Malformed");
}

TEST(RulePackReader, ReadsMetadataAndTables) {
  auto pack = RulePack::from_bytes(test::fixture("lookups"));
  ASSERT_TRUE(pack);
  const RulePack& p = **pack;
  EXPECT_EQ(p.metadata.schemaVersion, 1u);
  EXPECT_EQ(p.metadata.ruleSetNames.size(), 15u);
  // "regex" is the fourth name, matching kRegex = 3 in the lookups tests.
  EXPECT_EQ(p.rule_set_index.at("regex"), 3);
  EXPECT_EQ(p.metadata.dnsPolicy.localServers.at(0).address, "127.0.0.1");
  EXPECT_EQ(p.keywords.size(), 3u);
  EXPECT_EQ(p.ipv4.size(), 4u);
  EXPECT_EQ(p.ipv6.size(), 2u);
  EXPECT_EQ(p.ipv4[1].address, (std::array<std::uint8_t, 4>{10, 1, 2, 3}));
  // debug_string shows only counts, here of the 15 rule sets, 3 keywords, 2 regexes, 4 IPv4 and 2
  // IPv6 prefixes.
  EXPECT_EQ(debug_string(p), "RulePack { rule_sets: 15, keywords: 3, regex: 2, ipv4: 4, ipv6: 2, .. }");
}

TEST(RulePackReader, RepeatedSourceDigestKeyKeepsTheLastValue) {
  auto pack = RulePack::from_bytes(test::fixture("metadata-repeated-source-key"));
  ASSERT_TRUE(pack);
  // When a source key repeats in the metadata, the later value wins, here 64 '2' characters.
  EXPECT_EQ((*pack)->metadata.sourceRuleJsonSha256.at("rules.json"), std::string(64, '2'));
}

TEST(RulePackReader, ErrorMessages) {
  EXPECT_EQ(message(RulePackError::Read), "rule package could not be read");
  EXPECT_EQ(message(RulePackError::Checksum), "rule package checksum does not match");
  EXPECT_EQ(message(RulePackError::UnknownRuleSet), "rule package references an unknown rule set");
  EXPECT_EQ(message(RulePackError::SourceData), "rule package source data is invalid");
}

}  // namespace
}  // namespace qc::rulepack

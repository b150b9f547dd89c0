#pragma once
// The validated rule pack in memory. A pack is checked completely by
// from_bytes before anything uses it and never changes afterwards; holders
// share it through std::shared_ptr<const RulePack>.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/expected.h"
#include "rulepack/fst_map.h"
#include "rulepack/keyword_matcher.h"
#include "rulepack/metadata.h"
#include "rulepack/prefix_index.h"
#include "rulepack/regex_set.h"
#include "rulepack/rule_pack_error.h"

namespace qc::rulepack {

struct RulePack {
  // File size limits, trailer included.
  static constexpr std::size_t kMinFileBytes = 40;
  static constexpr std::size_t kMaxFileBytes = 32 * 1024 * 1024;

  RulePackMetadata metadata;
  FstMap exact_domains;
  FstMap domain_suffixes;
  std::vector<std::pair<std::string, std::uint64_t>> keywords;
  std::unique_ptr<RegexSet> regex;
  std::vector<std::uint64_t> regex_masks;
  std::vector<Ipv4Prefix> ipv4;
  std::vector<Ipv6Prefix> ipv6;
  std::unordered_map<std::string, std::uint8_t> rule_set_index;

  // Lookup indexes derived from the tables above at load.
  KeywordMatcher keyword_index;
  PrefixIndex ipv4_index;
  PrefixIndex ipv6_index;

  // Parses and validates one whole file. Pure: no I/O; the input buffer is
  // released on every path.
  static Expected<std::shared_ptr<const RulePack>, RulePackError> from_bytes(std::vector<std::uint8_t> bytes);
};

// Counts only: "RulePack { rule_sets: 45, keywords: 44, regex: 151, ipv4: 8414, ipv6: 6, .. }".
std::string debug_string(const RulePack& pack);

}  // namespace qc::rulepack

#pragma once
// The rule pack's typed error: one variant per refusal, fixed English messages.

#include <cstdint>
#include <string_view>

namespace qc::rulepack {

enum class RulePackError : std::uint8_t {
  Read = 0,
  Malformed = 1,
  Checksum = 2,
  Metadata = 3,
  InvalidRegex = 4,
  UnknownRuleSet = 5,
  SourceData = 6,
};

std::string_view message(RulePackError error) noexcept;

}  // namespace qc::rulepack

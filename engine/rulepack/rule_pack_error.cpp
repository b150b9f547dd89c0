/*
 * Maps each RulePackError to its fixed English sentence, so callers can show a refusal without
 * owning any text.
 */
#include "rulepack/rule_pack_error.h"

namespace qc::rulepack {

std::string_view message(RulePackError error) noexcept {
  switch (error) {
    case RulePackError::Read: return "rule package could not be read";
    case RulePackError::Malformed: return "rule package is malformed";
    case RulePackError::Checksum: return "rule package checksum does not match";
    case RulePackError::Metadata: return "rule package metadata is invalid";
    case RulePackError::InvalidRegex: return "rule package contains an invalid regular expression";
    case RulePackError::UnknownRuleSet: return "rule package references an unknown rule set";
    case RulePackError::SourceData: return "rule package source data is invalid";
  }
  // Reached only for a value outside the seven named enumerators, such as one cast from a raw
  // byte; it reuses the Malformed text.
  return "rule package is malformed";
}

}  // namespace qc::rulepack

#pragma once
// The policy router's error: a wrapped rule-pack error (codes 0 to 6) or an
// invalid routing configuration (code 7).

#include <cstdint>
#include <string_view>

#include "rulepack/rule_pack_error.h"

namespace qc::policy {

struct PolicyError {
  enum class Kind : std::uint8_t { Pack, InvalidConfig };
  Kind kind = Kind::InvalidConfig;
  rulepack::RulePackError pack = rulepack::RulePackError::Read;  // meaningful for Kind::Pack

  static PolicyError invalid_config() noexcept { return {Kind::InvalidConfig, rulepack::RulePackError::Read}; }
  static PolicyError wrap(rulepack::RulePackError e) noexcept { return {Kind::Pack, e}; }

  std::uint8_t code() const noexcept { return kind == Kind::Pack ? static_cast<std::uint8_t>(pack) : 7; }
  // The wrapped error's message, or "routing policy configuration is invalid".
  std::string_view message() const noexcept;
  friend bool operator==(const PolicyError&, const PolicyError&) = default;
};

}  // namespace qc::policy

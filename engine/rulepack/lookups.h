#pragma once
// The three questions a loaded rule pack answers, all in rule-set masks
// (bit i is the i-th entry of ruleSetNames). Every matching rule contributes:
// a result is the OR of the masks of all matches.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kit/expected.h"
#include "rulepack/rule_pack.h"

namespace qc::rulepack {

// Exact map, suffix walk, keywords and regular expressions over the
// normalised name; 0 when nothing matches or the name normalises to empty.
std::uint64_t match_domain(const RulePack& pack, std::string_view name);

// Same, for a name the caller has already normalised (skips the copy).
std::uint64_t match_normalized_domain(const RulePack& pack, std::string_view normalized);

// IPv4 addresses are compared with IPv4 prefixes only and IPv6 with IPv6 only
// (an IPv4-mapped IPv6 address is IPv6 here). Addresses in network order.
std::uint64_t match_ip(const RulePack& pack, const std::array<std::uint8_t, 4>& address) noexcept;
std::uint64_t match_ip(const RulePack& pack, const std::array<std::uint8_t, 16>& address) noexcept;

// Mask of the named rule sets; UnknownRuleSet at the first name the pack lacks.
Expected<std::uint64_t, RulePackError> mask_for_names(const RulePack& pack, std::span<const std::string> names);

}  // namespace qc::rulepack

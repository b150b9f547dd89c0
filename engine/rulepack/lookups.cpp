/*
 * Answers rule-pack queries as rule-set masks. It ORs the results of the exact-domain map, the
 * suffix map at each label boundary, the keyword matcher and the optional regex set, and reads IP
 * prefix indexes by address family.
 */
#include "rulepack/lookups.h"

#include "rulepack/name.h"

namespace qc::rulepack {

std::uint64_t match_domain(const RulePack& pack, std::string_view name) {
  const std::string normalized = normalize_name(name);
  if (normalized.empty()) return 0;
  return match_normalized_domain(pack, normalized);
}

std::uint64_t match_normalized_domain(const RulePack& pack, std::string_view name) {
  if (name.empty()) return 0;
  // The exact map is consulted for the full name only.
  std::uint64_t result = pack.exact_domains.get(name).value_or(0);
  // The name, then each parent: a.example.com, example.com, com.
  std::string_view s = name;
  for (;;) {
    result |= pack.domain_suffixes.get(s).value_or(0);
    const std::size_t dot = s.find('.');
    // A name without a dot is still looked up once as its own suffix.
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  result |= pack.keyword_index.match(name);
  // The regex set is optional. Each matching pattern index selects its mask from regex_masks.
  if (pack.regex) pack.regex->for_each_match(name, [&](std::size_t i) { result |= pack.regex_masks[i]; });
  return result;
}

std::uint64_t match_ip(const RulePack& pack, const std::array<std::uint8_t, 4>& address) noexcept {
  return pack.ipv4_index.lookup(PrefixIndex::key_of(address));
}

std::uint64_t match_ip(const RulePack& pack, const std::array<std::uint8_t, 16>& address) noexcept {
  return pack.ipv6_index.lookup(PrefixIndex::key_of(address));
}

Expected<std::uint64_t, RulePackError> mask_for_names(const RulePack& pack, std::span<const std::string> names) {
  std::uint64_t mask = 0;
  for (const std::string& name : names) {
    const auto it = pack.rule_set_index.find(name);
    if (it == pack.rule_set_index.end()) return unexpected(RulePackError::UnknownRuleSet);
    // The bit position is the rule set's index in the pack. A repeated name sets the same bit
    // again.
    mask |= std::uint64_t(1) << it->second;
  }
  return mask;
}

}  // namespace qc::rulepack

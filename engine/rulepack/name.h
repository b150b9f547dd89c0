#pragma once
// Name normalisation shared by the lookups, the policy router and the DNS side.

#include <string>
#include <string_view>

namespace qc::rulepack {

// White space trimmed, every trailing "." removed, ASCII letters lower-cased;
// other bytes stay as they are. Empty means "no name".
std::string normalize_name(std::string_view text);

// True when name equals entry or ends with "." + entry (both already normalised).
bool suffix_matches(std::string_view name, std::string_view entry) noexcept;

}  // namespace qc::rulepack

/*
 * Puts names into one form for comparison: normalize_name trims, drops trailing dots and folds
 * ASCII case, so suffix_matches can compare plain bytes on label boundaries.
 */
#include "rulepack/name.h"

#include "kit/unicode_space.h"

namespace qc::rulepack {

std::string normalize_name(std::string_view text) {
  text = kit::trim_unicode_space(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool suffix_matches(std::string_view name, std::string_view entry) noexcept {
  if (name.size() == entry.size()) return name == entry;
  // The byte before the suffix must be a dot: "a.b.com" matches "b.com", but "ab.com" does not.
  return name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
         name.substr(name.size() - entry.size()) == entry;
}

}  // namespace qc::rulepack

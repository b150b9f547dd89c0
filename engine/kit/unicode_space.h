#pragma once
// The engine's one Unicode white-space trim, shared by every reader of outside
// text (hosts, names, profiles, traces) and by the application.

#include <string_view>

namespace qc::kit {

// Removes leading and trailing White_Space characters (U+0009 to U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), each only in its well-formed UTF-8 encoding. Malformed
// bytes (over-long forms, cut or stray sequences) are never white space,
// whatever a lax decoder would read in them: they stay, and trimming stops at
// them.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace qc::kit

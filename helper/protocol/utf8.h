#pragma once
// One UTF-8 sequence at a time, for the readers that walk texts by code point.

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::helper {

struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;  // bytes
};

// The sequence at `at` (< text.size()); nullopt for a malformed one
// (overlong, surrogate, above U+10FFFF, cut short, stray byte).
std::optional<Utf8Sequence> decode_utf8(std::string_view text, std::size_t at);

}  // namespace qv::helper

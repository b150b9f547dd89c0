#pragma once
// UTF-8 as the daemon and the application read it: one decoder, strict by the
// Unicode standard's table of well-formed sequences (no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut short, no stray
// continuation byte). Every reader of texts by code point, the check of
// messages on the socket and the application's lossy decoding go through it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::helper {

struct Utf8Sequence {
  char32_t code_point;
  std::size_t length;  // bytes
};

// The sequence at `at` (< text.size()); nullopt for a malformed one.
std::optional<Utf8Sequence> decode_utf8(std::string_view text, std::size_t at);

// True when `bytes` is well-formed UTF-8 from end to end.
bool is_valid_utf8(std::string_view bytes);

}  // namespace qv::helper

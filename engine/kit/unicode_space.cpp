#include "kit/unicode_space.h"

#include <cstddef>

namespace qc::kit {
namespace {

// The well-formed UTF-8 encodings of the White_Space characters. Comparing
// whole encodings leaves no room for an over-long form to pass as one.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The length of the white space `text` starts with, 0 when none.
std::size_t leading_space(std::string_view text) noexcept {
  for (std::string_view space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// The length of the white space `text` ends with, 0 when none. Every encoding
// begins with a byte that is no continuation byte, so a match is never the
// tail of a longer well-formed sequence.
std::size_t trailing_space(std::string_view text) noexcept {
  for (std::string_view space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace qc::kit

#include "helper/protocol/country_code.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace qv::helper {
namespace {

// The length of the white-space code point at `at`, 0 when there is none.
// Invalid UTF-8 is never white space.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return (lead >= 0x09 && lead <= 0x0D) || lead == 0x20 ? 1 : 0;
  if (lead == 0xC2 && left >= 2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
  if (left < 3) return 0;
  const char32_t c = (static_cast<char32_t>(lead & 0x0F) << 12) | (static_cast<char32_t>(byte(1) & 0x3F) << 6) |
                     (byte(2) & 0x3F);
  if ((lead & 0xF0) != 0xE0 || (byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
  const bool space = c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                     c == 0x205F || c == 0x3000;
  return space ? 3 : 0;
}

// The length of a UTF-8 sequence led by `lead` as far as the walk is
// concerned (a stray byte counts as one).
std::size_t step(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string CountryCode::normalise(std::string_view text) {
  // One walk over the code points, remembering where the non-blank run starts and ends.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t blank = white_space_at(text, at)) {
      at += blank;
      continue;
    }
    const std::size_t length = std::min(step(static_cast<unsigned char>(text[at])), text.size() - at);
    if (begin == text.size()) begin = at;
    end = at + length;
    at += length;
  }
  std::string out;
  if (begin < end) out = text.substr(begin, end - begin);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<CountryCode> CountryCode::parse(std::string_view text) {
  std::string code = normalise(text);
  if (code.empty()) return CountryCode();
  if (code.size() != 2 || !is_upper_letter(code[0]) || !is_upper_letter(code[1])) return std::nullopt;
  return CountryCode(std::move(code));
}

}  // namespace qv::helper

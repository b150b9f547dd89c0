#include "helper/errors/country_text.h"

#include "helper/protocol/utf8.h"

namespace qv::helper {
namespace {

// Code points that never begin a user-perceived character.
bool extends_previous(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
         c == 0x200C || c == 0x200D;
}

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

std::size_t perceived_length(std::string_view text) {
  std::size_t count = 0;
  bool joined = false;          // the previous code point was a zero-width joiner
  bool open_flag = false;       // an odd regional indicator waits for its partner
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8(text, at);
    if (!decoded) {
      ++count;
      ++at;
      joined = open_flag = false;
      continue;
    }
    const char32_t c = decoded->code_point;
    at += decoded->length;
    if (count > 0 && (joined || extends_previous(c))) {
      joined = c == 0x200D;
      continue;
    }
    if (is_regional_indicator(c) && open_flag) {
      open_flag = false;
      continue;
    }
    open_flag = is_regional_indicator(c);
    joined = false;
    ++count;
  }
  return count;
}

}  // namespace qv::helper

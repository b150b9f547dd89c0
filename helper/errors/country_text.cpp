#include "helper/errors/country_text.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv::helper {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes
};

// One UTF-8 sequence at `at`; nullopt for a malformed one.
std::optional<Decoded> decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  char32_t value;
  if (lead < 0x80) return Decoded{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

bool is_blank(char32_t c) {
  return c == U'\t' || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Code points that never begin a user-perceived character.
bool extends_previous(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) ||
         c == 0x200C || c == 0x200D;
}

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

std::string trim_blanks(std::string_view text) {
  // Walk the code points once, remembering where the non-blank run starts and ends.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode(text, at);
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_blank(decoded->code_point)) {
      if (begin == text.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string requested_country(std::string_view text) { return ascii_upper(trim_blanks(text)); }

std::size_t perceived_length(std::string_view text) {
  std::size_t count = 0;
  bool joined = false;          // the previous code point was a zero-width joiner
  bool open_flag = false;       // an odd regional indicator waits for its partner
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode(text, at);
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

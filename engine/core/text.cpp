#include "core/text.h"

#include <cstddef>

#include "kit/utf8.h"

namespace qc::core {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the code point at `i` of valid UTF-8 text.
Decoded decode_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto next = [&](std::size_t k) -> char32_t {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) & 0x3F : 0;
  };
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {static_cast<char32_t>((b0 & 0x1F) << 6) | next(1), 2};
  if (b0 < 0xF0) return {static_cast<char32_t>((b0 & 0x0F) << 12) | (next(1) << 6) | next(2), 3};
  return {static_cast<char32_t>((b0 & 0x07) << 18) | (next(1) << 12) | (next(2) << 6) | next(3), 4};
}

bool white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// The length of the white space at `i`: a well-formed sequence of a
// White_Space code point, else 0. Malformed bytes are never white space,
// whatever their low bits would read as.
std::size_t white_space_at(std::string_view text, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  const std::size_t n = b0 < 0x80 ? 1 : b0 < 0xC0 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF8 ? 4 : 0;
  if (n == 0 || n > text.size() - i || !kit::is_utf8(text.substr(i, n))) return 0;
  return white_space(decode_at(text, i).code_point) ? n : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && continuation(static_cast<unsigned char>(text[start]))) --start;
    if (white_space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_control_character(std::string_view utf8) noexcept {
  for (std::size_t i = 0; i < utf8.size();) {
    const auto d = decode_at(utf8, i);
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) return true;
    i += d.length;
  }
  return false;
}

bool safe_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qc::core

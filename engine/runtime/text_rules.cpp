#include "runtime/text_rules.h"

#include <cstdint>

namespace qc::runtime {
namespace {

bool is_white_space(std::uint32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code point starting at `pos`; malformed bytes decode as a
// non-space value so they are never trimmed away.
std::uint32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) noexcept {
  auto byte = static_cast<unsigned char>(text[pos]);
  length = 1;
  if (byte < 0x80) return byte;
  int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : -1;
  if (extra < 0 || pos + extra >= text.size()) return 0xFFFFFFFF;
  std::uint32_t cp = byte & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (next & 0x3F);
  }
  length = static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t start_before(std::string_view text, std::size_t end) noexcept {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = start_before(text, end);
    if (start < begin) start = end - 1;
    std::size_t length = 0;
    std::uint32_t cp = decode_at(text, start, length);
    if (start + length != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool safe_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_verification_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/' || path.size() > 512) return false;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

}  // namespace qc::runtime

#include "core/text.h"

#include <cstddef>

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

}  // namespace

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

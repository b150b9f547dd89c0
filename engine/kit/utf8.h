#pragma once
// The engine's one UTF-8 check. Strict: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut sequence at the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qc::kit {

constexpr bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i <= need) return false;
    if (bytes[i + 1] < lo || bytes[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

inline bool is_utf8(std::string_view text) noexcept {
  return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace qc::kit

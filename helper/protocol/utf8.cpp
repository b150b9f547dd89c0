#include "helper/protocol/utf8.h"

#include <cstdint>

namespace qv::helper {

std::optional<Utf8Sequence> decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[at + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return Utf8Sequence{lead, 1};
  // The lead byte fixes the length and the range of the second byte; that
  // range is what shuts out overlong forms (E0, F0), surrogates (ED) and code
  // points above U+10FFFF (F4). C0, C1 and F5 to FF never lead.
  std::size_t length;
  char32_t value;
  uint8_t lowest = 0x80, highest = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) lowest = 0xA0;
    if (lead == 0xED) highest = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) lowest = 0x90;
    if (lead == 0xF4) highest = 0x8F;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  if (byte(1) < lowest || byte(1) > highest) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byte(i) & 0x3F);
  }
  return Utf8Sequence{value, length};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto decoded = decode_utf8(bytes, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

}  // namespace qv::helper

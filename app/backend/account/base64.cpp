/*
 * Encodes bytes as standard or URL-safe base64 through one encoder that differs only in alphabet
 * and padding. It decodes standard base64 strictly: the length must be a multiple of 4, '=' may
 * appear only as trailing padding, any character outside the standard alphabet is refused, and
 * bits that no output byte carries must be zero.
 */
#include "app/backend/account/base64.h"

namespace qv::app::account {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Capacity for the padded length; unpadded output is never longer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits split into four 6-bit indices; 'Man' is 0x4D616E, giving 19, 22, 5
    // and 46, which is 'TWFu'. Casting to uint8_t first keeps negative chars from sign-extending.
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte gives two characters, with its low four bits zero-filled; 'M' gives 'TQ',
  // then '==' when padded.
  if (rest == 1) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Standard alphabet only, so the URL-safe '-' and '_' map to -1 and are refused.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode_unpadded(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Empty text passes every check and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Padding is counted from the end only; an '=' anywhere else reaches value_of and fails.
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is accepted only in the last group and only in its last `padding` positions.
      if (c == '=' && last && k >= 4 - static_cast<int>(padding)) {
        v[k] = 0;
        continue;
      }
      v[k] = value_of(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values rebuild 24 bits; padded positions were set to 0, so they add nothing.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char(n >> 16);
    if (!(last && padding == 2)) out += char((n >> 8) & 0xFF);
    if (!(last && padding >= 1)) out += char(n & 0xFF);
    // Bits that no byte carries must be zero (canonical form).
    if (last && padding == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (last && padding == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace qv::app::account

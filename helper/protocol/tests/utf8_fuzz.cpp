// Arbitrary bytes through the one UTF-8 decoder: its verdict agrees with the
// engine's own strict check, written apart from it, and every sequence it
// accepts encodes back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "helper/protocol/utf8.h"
#include "kit/utf8.h"

namespace {

std::size_t encode(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = char(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = char(0xC0 | c >> 6);
    out[1] = char(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = char(0xE0 | c >> 12);
    out[1] = char(0x80 | (c >> 6 & 0x3F));
    out[2] = char(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | c >> 18);
  out[1] = char(0x80 | (c >> 12 & 0x3F));
  out[2] = char(0x80 | (c >> 6 & 0x3F));
  out[3] = char(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qv::helper::is_valid_utf8(text) != qc::kit::is_utf8(std::span(data, size))) std::abort();
  for (std::size_t at = 0; at < size;) {
    const auto decoded = qv::helper::decode_utf8(text, at);
    if (!decoded) {
      ++at;
      continue;
    }
    char again[4];
    if (decoded->code_point > 0x10FFFF || (decoded->code_point >= 0xD800 && decoded->code_point <= 0xDFFF) ||
        encode(decoded->code_point, again) != decoded->length ||
        std::memcmp(again, data + at, decoded->length) != 0) {
      std::abort();
    }
    at += decoded->length;
  }
  return 0;
}

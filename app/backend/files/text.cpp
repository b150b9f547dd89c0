/*
 * Text helpers that work byte by byte on their input, none keeping state between calls. utf8_lossy
 * copies each sequence decode_utf8 accepts and puts U+FFFD for a rejected byte. percent_encode and
 * xml_escape map each byte or character to its output form. parse_positive_i64 takes signed or
 * unsigned JSON integers, or reads a string digit by digit under its own overflow guard.
 */
#include "app/backend/files/text.h"

#include "kit/unicode_space.h"
#include "helper/protocol/utf8.h"

namespace qv::app {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto decoded = helper::decode_utf8(bytes, i);
    // Only the first byte of a rejected run is skipped, so two stray bytes such as 0xC3 0x28 are
    // tried one at a time and each failing byte gets its own U+FFFD.
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, decoded->length));
      i += decoded->length;
    }
  }
  return out;
}

std::string percent_encode(std::string_view bytes, std::string_view also_kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        also_kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<int64_t> parse_positive_i64(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  // nlohmann reports unsigned values as integers too, so they are excluded here and handled below
  // with their range check. A float such as 5.0 matches neither branch and ends as none.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    const auto n = value->get<int64_t>();
    return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
  }
  if (value->is_number_unsigned()) {
    const auto n = value->get<uint64_t>();
    if (n == 0 || n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (!value->is_string()) return std::nullopt;
  const std::string_view s = qc::kit::trim_unicode_space(value->get_ref<const std::string&>());
  size_t i = 0;
  bool negative = false;
  // A lone sign ("+" or "-") leaves nothing after it and fails at the next check. "-7" is read and
  // then refused.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Ten times 10^18 is already past i64: stop before the product could wrap.
    if (magnitude >= 1000000000000000000ull) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  // Leading zeros are accepted ("007" gives 7). "9999999999999999999" fits uint64 but is over
  // INT64_MAX, so it is refused here.
  if (negative || magnitude == 0 || magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace qv::app

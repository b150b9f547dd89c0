#include "rulepack/name.h"

#include <cstdint>

namespace qc::rulepack {
namespace {

bool is_white_space(std::uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence of exactly len bytes; returns false when it is not one.
bool decode(std::string_view s, std::size_t len, std::uint32_t& out) noexcept {
  const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (len == 1) {
    if (u(0) >= 0x80) return false;
    out = u(0);
    return true;
  }
  std::uint32_t c;
  if (len == 2 && (u(0) & 0xE0) == 0xC0) c = u(0) & 0x1F;
  else if (len == 3 && (u(0) & 0xF0) == 0xE0) c = u(0) & 0x0F;
  else if (len == 4 && (u(0) & 0xF8) == 0xF0) c = u(0) & 0x07;
  else return false;
  for (std::size_t i = 1; i < len; ++i) {
    if ((u(i) & 0xC0) != 0x80) return false;
    c = (c << 6) | (u(i) & 0x3F);
  }
  out = c;
  return true;
}

std::size_t sequence_length(std::uint8_t lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t len = sequence_length(static_cast<std::uint8_t>(text[0]));
    std::uint32_t c;
    if (len == 0 || len > text.size() || !decode(text.substr(0, len), len, c) || !is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t len = 1;
    while (len < 4 && len < text.size() && (static_cast<std::uint8_t>(text[text.size() - len]) & 0xC0) == 0x80) ++len;
    std::uint32_t c;
    if (!decode(text.substr(text.size() - len), len, c) || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string normalize_name(std::string_view text) {
  text = trim_unicode_whitespace(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool suffix_matches(std::string_view name, std::string_view entry) noexcept {
  if (name.size() == entry.size()) return name == entry;
  return name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
         name.substr(name.size() - entry.size()) == entry;
}

}  // namespace qc::rulepack

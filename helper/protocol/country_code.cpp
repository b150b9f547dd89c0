/*
 * Normalises a requested country text and decides whether it is a code. trim_blanks decodes UTF-8
 * code points to find the first and last non-blank one, and ascii_upper folds only a-z.
 * CountryCode::parse chains normalise into from_code, which accepts only the empty string or two
 * letters A-Z.
 */
#include "helper/protocol/country_code.h"

#include "helper/protocol/utf8.h"

namespace qv::helper {
namespace {

// The tab and the Unicode space separators (Zs).
bool is_blank(char32_t c) {
  return c == U'\t' || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string trim_blanks(std::string_view text) {
  // Walk the code points once, remembering where the non-blank run starts and ends.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_utf8(text, at);
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_blank(decoded->code_point)) {
      if (begin == text.size()) begin = at;
      end = at + length;
    }
    at += length;
  }
  // For empty or all-blank text, begin stays at text.size() and end at 0.
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string CountryCode::normalise(std::string_view text) { return ascii_upper(trim_blanks(text)); }

std::optional<CountryCode> CountryCode::from_code(std::string_view text) {
  // An empty code is valid and means no preference.
  if (text.empty()) return CountryCode();
  if (text.size() != 2 || !is_upper_letter(text[0]) || !is_upper_letter(text[1])) return std::nullopt;
  return CountryCode(std::string(text));
}

std::optional<CountryCode> CountryCode::parse(std::string_view text) { return from_code(normalise(text)); }

}  // namespace qv::helper

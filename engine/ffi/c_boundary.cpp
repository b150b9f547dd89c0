#include "ffi/c_boundary.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace qc::ffi {

bool is_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;       // overlong
      if (c == 0xED) hi = 0x9F;       // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;       // overlong
      if (c == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

std::optional<std::string_view> checked_input(const char* text, std::size_t min_len,
                                              std::size_t max_len) noexcept {
  if (text == nullptr) return std::nullopt;
  // Never scan further than one byte past the limit.
  std::size_t len = strnlen(text, max_len + 1);
  if (len < min_len || len > max_len) return std::nullopt;
  std::string_view view(text, len);
  if (!is_utf8(view)) return std::nullopt;
  return view;
}

char* to_owned_c_string(std::string_view document) noexcept {
  if (document.find('\0') != std::string_view::npos) return nullptr;
  auto* out = static_cast<char*>(std::malloc(document.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, document.data(), document.size());
  out[document.size()] = '\0';
  return out;
}

std::string error_document(std::string_view code, std::string_view message) {
  nlohmann::json error = {{"code", code}, {"message", message}};
  nlohmann::json doc = {{"error", std::move(error)}, {"ok", false}};
  return doc.dump();
}

}  // namespace qc::ffi

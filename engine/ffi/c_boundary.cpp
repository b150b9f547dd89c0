/*
 * Implements the C-boundary helpers. checked_input bounds the length of a caller's C string and
 * checks it is UTF-8. to_owned_c_string copies an engine document into malloc'd memory that the
 * caller frees. error_document builds the compact JSON failure document.
 */
#include "kit/utf8.h"
#include "ffi/c_boundary.h"

#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace qc::ffi {

std::optional<std::string_view> checked_input(const char* text, std::size_t min_len,
                                              std::size_t max_len) noexcept {
  if (text == nullptr) return std::nullopt;
  // Never scan further than one byte past the limit.
  std::size_t len = strnlen(text, max_len + 1);
  // Scanning at most max_len + 1 bytes is enough: a result of max_len + 1 means too long. With
  // max_len 4, "abcdef" scans 5 and is refused.
  if (len < min_len || len > max_len) return std::nullopt;
  std::string_view view(text, len);
  if (!kit::is_utf8(view)) return std::nullopt;
  return view;
}

char* to_owned_c_string(std::string_view document) noexcept {
  // A NUL inside the document would cut it short as seen from C, so such a document gives nullptr.
  if (document.find('\0') != std::string_view::npos) return nullptr;
  auto* out = static_cast<char*>(std::malloc(document.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, document.data(), document.size());
  out[document.size()] = '\0';
  return out;
}

std::string error_document(std::string_view code, std::string_view message) {
  nlohmann::json error = {{"code", code}, {"message", message}};
  // nlohmann::json keeps object keys sorted, so "error" comes before "ok" in the dump.
  nlohmann::json doc = {{"error", std::move(error)}, {"ok", false}};
  return doc.dump();
}

}  // namespace qc::ffi

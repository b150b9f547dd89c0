#pragma once
// Turns a caught fault into text: its message when it carries one (a
// std::exception's what(), a thrown string or C string), else "unknown
// panic"; cut to its first 200 characters (UTF-8 characters, not bytes).

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace qc::kit {

inline constexpr std::size_t kPanicMessageLimit = 200;

std::string panic_message(std::exception_ptr fault);
// The first `limit` UTF-8 characters of `text`.
std::string cut_to_characters(std::string_view text, std::size_t limit);

}  // namespace qc::kit

#pragma once
// Small text rules shared by the endpoint and profile readers and the code
// built on them.

#include <string>
#include <string_view>

namespace qc::core {

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lowercase(std::string_view text);

// True when the UTF-8 text holds a control character: a code point below
// 0x20 or from 0x7F to 0x9F.
bool has_control_character(std::string_view utf8) noexcept;

// 1 to 128 bytes, each an ASCII letter, digit, "-", "." or "_".
bool safe_identifier(std::string_view text) noexcept;

}  // namespace qc::core

#pragma once
// Small text rules shared by the configuration readers.

#include <string_view>

namespace qc::runtime {

// Removes leading and trailing Unicode White_Space characters (UTF-8).
std::string_view trim_unicode_space(std::string_view text) noexcept;

// 1 to 128 bytes, each an ASCII letter, digit, "-", "." or "_".
bool safe_identifier(std::string_view text) noexcept;

// The egress-check path rule: starts with "/", at most 512 bytes, every byte
// visible ASCII (0x21 to 0x7E). Keeps request lines free of injected headers.
bool valid_verification_path(std::string_view path) noexcept;

}  // namespace qc::runtime

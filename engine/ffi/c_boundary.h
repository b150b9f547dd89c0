#pragma once
// Helpers for the C boundary: input checks, engine-owned result strings and
// the engine error document.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kit/utf8.h"

namespace qc::ffi {

// Strict UTF-8: the engine's one check.
using kit::is_utf8;

// Reads a C string of at most max_len bytes. Absent for NULL, for anything
// longer than max_len, and for text that is not UTF-8. min_len 1 refuses "".
std::optional<std::string_view> checked_input(const char* text, std::size_t min_len,
                                              std::size_t max_len) noexcept;

// Copies a document into a malloc'd NUL-terminated string for the caller.
// A document holding a NUL byte cannot cross the boundary and gives NULL.
char* to_owned_c_string(std::string_view document) noexcept;

// {"error":{"code":...,"message":...},"ok":false}, compact, keys ascending.
std::string error_document(std::string_view code, std::string_view message);

inline constexpr std::string_view kInternalErrorCode = "internal_error";
inline constexpr std::string_view kInternalErrorMessage = "QuorCore encountered an internal error";
inline constexpr std::string_view kInvalidConfigurationCode = "invalid_configuration";
inline constexpr std::string_view kInvalidConfigurationMessage =
    "QuorCore runtime configuration is invalid";

}  // namespace qc::ffi

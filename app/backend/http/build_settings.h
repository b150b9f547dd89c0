#pragma once
// Build settings of the service API: compiled in, never read from a file.
// The words the service checks (platform "macos", the header names) stay
// byte-exact; the origin and the application token come from CMake.

#include <string_view>

namespace qv::app::build {

inline constexpr std::string_view kProductName = "Quorvelin";
inline constexpr std::string_view kAppVersion = "1.0.106";
inline constexpr std::string_view kUserAgent = "Quorvelin/1.0.106";
inline constexpr std::string_view kPlatformWord = "macos";

// The service origin (scheme and host, no trailing slash).
std::string_view service_origin();
// 29 printable ASCII characters, sent verbatim as "x-pqs05-app-token".
std::string_view app_token();
// The built-in trust anchors (PEM); the system's own trust store is never read.
std::string_view builtin_roots_pem();

}  // namespace qv::app::build

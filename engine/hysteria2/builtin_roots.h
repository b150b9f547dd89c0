#pragma once
// The public web-PKI roots captured from the build machine's CA bundle.

#include <string_view>

namespace qc::hysteria2 {
std::string_view builtin_root_pem() noexcept;
}

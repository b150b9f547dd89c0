#pragma once
// Text rules of the configuration readers beyond the shared ones in core/text.h.

#include <string_view>

#include "core/text.h"

namespace qc::runtime {

using core::safe_identifier;

// The egress-check path rule: starts with "/", at most 512 bytes, every byte
// visible ASCII (0x21 to 0x7E). Keeps request lines free of injected headers.
bool valid_verification_path(std::string_view path) noexcept;

}  // namespace qc::runtime

#pragma once
// Errors of the VLESS request/response codec.

#include <string_view>

namespace qc::vless {

enum class VlessWireError {
  InvalidUserId,
  ResponseVersionMismatch,
};

std::string_view message(VlessWireError error) noexcept;

}  // namespace qc::vless

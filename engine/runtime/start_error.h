#pragma once
// The typed failure of a start (and of the configuration pipeline in front of
// it). Index, code and message travel together; the order is part of the C
// interface's contract.

#include <cstdint>
#include <string_view>

namespace qc::runtime {

enum class StartError : std::uint8_t {
  invalid_configuration = 0,
  unsupported_profile = 1,
  socket_protection_required = 2,
  runtime_setup_failed = 3,
  connection_failed = 4,
  egress_verification_failed = 5,
  exit_country_mismatch = 6,
  startup_timed_out = 7,
  internal = 8,
};

inline constexpr int kStartErrorCount = 9;

// Stable machine-readable code, e.g. "invalid_configuration".
std::string_view start_error_code(StartError error);
// Fixed English message shown to users.
std::string_view start_error_message(StartError error);

}  // namespace qc::runtime

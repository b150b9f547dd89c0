#pragma once
// The engine's self-description for the C interface: interface and engine
// versions, readiness flags and the outbound protocols. A constant document;
// unlike the engine's other documents its keys keep the record's order.

#include <cstdint>
#include <string>

namespace qc::core {

// Equals what the C interface's qc_abi_version returns.
inline constexpr std::uint32_t kAbiVersion = 1;
inline constexpr const char* kCoreVersion = "0.1.0";

// Compact JSON; every call returns the same text.
std::string capabilities_json();

}  // namespace qc::core

#pragma once
// Errors of the Hysteria 2 wire codec, in their fixed order (the order is the
// numbering the client's runtime error reuses for its first 17 variants).

#include <cstdint>
#include <ostream>
#include <string_view>

namespace qc::hysteria2 {

enum class Hysteria2WireError : std::uint8_t {
  InvalidAuthentication = 0,
  InvalidObfuscationKey,
  RandomnessUnavailable,
  Truncated,
  VarintTooLarge,
  PaddingTooLarge,
  MessageTooLarge,
  InvalidUtf8,
  InvalidTcpStatus,
  InvalidAddress,
  InvalidFragment,
  DatagramTooSmall,
  TooManyFragments,
  PacketTooLarge,
  InvalidReassemblyLimits,
  ReassemblyCapacityExhausted,
  FragmentConflict,
};

inline constexpr std::size_t kWireErrorCount = 17;

std::string_view to_text(Hysteria2WireError error) noexcept;
std::ostream& operator<<(std::ostream& out, Hysteria2WireError error);

}  // namespace qc::hysteria2

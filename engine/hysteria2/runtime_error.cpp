/*
 * Maps an error position to its text. Positions below kWireErrorCount take the wire error's own
 * text. Higher positions index a fixed table of the client's own messages.
 */
#include "hysteria2/runtime_error.h"

#include <array>

namespace qc::hysteria2 {

namespace {
// Holds one entry per own Kind, in enum order. Entry k is the text for position kWireErrorCount +
// k, so a new Kind needs its text inserted at the matching place here.
constexpr std::array<std::string_view, kRuntimeErrorCount - kWireErrorCount> kOwnTexts = {
    "Hysteria2 runtime configuration is invalid",
    "certificate SHA-256 pin is invalid",
    "secure randomness is unavailable",
    "platform socket protection is required",
    "platform socket protection failed",
    "UDP socket creation failed",
    "TLS configuration failed",
    "server name is invalid",
    "QUIC connection timed out",
    "QUIC connection failed",
    "HTTP/3 setup failed",
    "Hysteria2 handshake timed out",
    "authentication transport failed",
    "authentication was rejected",
    "TCP stream open failed",
    "TCP stream write failed",
    "TCP stream read failed",
    "TCP response was truncated",
    "TCP response exceeds the safe limit",
    "TCP request was rejected",
    "server does not support UDP relay",
    "QUIC datagrams are unavailable",
    "QUIC datagram send failed",
    "QUIC datagram receive failed",
    "QUIC datagram is truncated",
    "Hysteria2 connection became idle",
};
}  // namespace

std::string_view Hysteria2RuntimeError::text() const noexcept {
  if (position_ < kWireErrorCount) return to_text(wire());
  // The first own position gives own = 0 and the first text. A position past the table yields an
  // empty view instead of reading out of range.
  std::size_t own = position_ - kWireErrorCount;
  return own < kOwnTexts.size() ? kOwnTexts[own] : std::string_view{};
}

std::ostream& operator<<(std::ostream& out, const Hysteria2RuntimeError& error) { return out << error.text(); }

}  // namespace qc::hysteria2

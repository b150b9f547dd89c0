#pragma once
// The single error of the Hysteria 2 client: the 17 wire errors first, then
// the client's own 26 variants. A plain value; only its text leaves the engine.

#include <cstdint>
#include <ostream>
#include <string_view>

#include "hysteria2/wire_error.h"

namespace qc::hysteria2 {

class Hysteria2RuntimeError {
 public:
  enum class Kind : std::uint8_t {
    Wire = 0,
    InvalidConfiguration = 17,
    InvalidCertificatePin,
    SecureRandomnessUnavailable,
    SocketProtectionRequired,
    SocketProtectionFailed,
    UdpSocketFailed,
    TlsConfigurationFailed,
    InvalidServerName,
    QuicConnectTimedOut,
    QuicConnectFailed,
    Http3SetupFailed,
    HandshakeTimedOut,
    AuthenticationTransportFailed,
    AuthenticationRejected,
    TcpOpenFailed,
    TcpWriteFailed,
    TcpReadFailed,
    TcpResponseTruncated,
    TcpResponseTooLarge,
    TcpRequestRejected,
    UdpNotSupported,
    DatagramsUnavailable,
    DatagramSendFailed,
    DatagramReceiveFailed,
    DatagramTruncated,
    ConnectionIdle,
  };

  constexpr Hysteria2RuntimeError() noexcept = default;
  // An own variant; Kind::Wire is not a valid argument (use the wire constructor).
  constexpr Hysteria2RuntimeError(Kind kind) noexcept : position_(static_cast<std::uint8_t>(kind)) {}
  constexpr Hysteria2RuntimeError(Hysteria2WireError wire) noexcept
      : position_(static_cast<std::uint8_t>(wire)) {}

  Kind kind() const noexcept {
    return position_ < kWireErrorCount ? Kind::Wire : static_cast<Kind>(position_);
  }
  bool is_wire() const noexcept { return position_ < kWireErrorCount; }
  // Meaningful only for Kind::Wire.
  Hysteria2WireError wire() const noexcept { return static_cast<Hysteria2WireError>(position_); }
  // Position 0..42 in the fixed list.
  std::uint8_t position() const noexcept { return position_; }
  std::string_view text() const noexcept;

  friend bool operator==(const Hysteria2RuntimeError&, const Hysteria2RuntimeError&) = default;

 private:
  std::uint8_t position_ = static_cast<std::uint8_t>(Kind::InvalidConfiguration);
};

inline constexpr std::size_t kRuntimeErrorCount = 43;

std::ostream& operator<<(std::ostream& out, const Hysteria2RuntimeError& error);

}  // namespace qc::hysteria2

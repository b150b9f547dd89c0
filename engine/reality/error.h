#pragma once
// Errors of the REALITY client (authentication and TLS stream). The display
// form is the fixed message; the TLS-processing variant appends the TLS
// library's own text.

#include <iosfwd>
#include <string>

namespace qc::reality {

enum class RealityErrorKind {
  InvalidServerPublicKey,      // 0
  InvalidShortId,              // 1
  InvalidConfiguration,        // 2
  KeyDerivation,               // 3
  SessionAuthentication,       // 4
  TlsConfiguration,            // 5
  SocketProtectionRequired,    // 6
  SocketProtectionFailed,      // 7
  SocketCreation,              // 8
  ConnectTimedOut,             // 9
  ConnectFailed,               // 10
  RelayConnection,             // 11
  HandshakeTimedOut,           // 12
  CertificateVerification,     // 13
  TlsProtocol,                 // 14 (carries the TLS error's text)
  RequiresTls13,               // 15
  TransportRead,               // 16
  TransportWrite,              // 17
  PeerClosed,                  // 18
  PlaintextRead,               // 19
  PlaintextWrite,              // 20
  RawReadNotRecordAligned,     // 21
  TcpShutdown,                 // 22
};

struct RealityError {
  RealityErrorKind kind;
  std::string tls_text;  // only for TlsProtocol

  RealityError() : kind(RealityErrorKind::InvalidConfiguration) {}
  RealityError(RealityErrorKind k) : kind(k) {}  // NOLINT: implicit from the kind is intended
  RealityError(RealityErrorKind k, std::string text) : kind(k), tls_text(std::move(text)) {}

  std::string message() const;
  friend bool operator==(const RealityError&, const RealityError&) = default;
};

std::ostream& operator<<(std::ostream& out, const RealityError& error);

}  // namespace qc::reality

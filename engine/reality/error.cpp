/*
 * Gives each RealityErrorKind its fixed English message, and writes an error to a stream as that
 * message.
 */
#include "reality/error.h"

#include <ostream>

namespace qc::reality {

// The switch names every enumerator, so the fallback after it is reached only for a kind value
// outside the enumeration, such as one made by a cast.
std::string RealityError::message() const {
  switch (kind) {
    case RealityErrorKind::InvalidServerPublicKey: return "REALITY server public key is invalid";
    case RealityErrorKind::InvalidShortId: return "REALITY short id is invalid";
    case RealityErrorKind::InvalidConfiguration: return "REALITY configuration is invalid";
    case RealityErrorKind::KeyDerivation: return "REALITY key derivation failed";
    case RealityErrorKind::SessionAuthentication: return "REALITY session authentication failed";
    case RealityErrorKind::TlsConfiguration: return "REALITY TLS configuration failed";
    case RealityErrorKind::SocketProtectionRequired: return "platform socket protection is required";
    case RealityErrorKind::SocketProtectionFailed: return "platform socket protection failed";
    case RealityErrorKind::SocketCreation: return "TCP socket creation failed";
    case RealityErrorKind::ConnectTimedOut: return "TCP connection timed out";
    case RealityErrorKind::ConnectFailed: return "TCP connection failed";
    case RealityErrorKind::RelayConnection: return "relay connection to the egress failed";
    // Tests compare these strings verbatim, so rewording one changes what they expect.
    case RealityErrorKind::HandshakeTimedOut: return "REALITY handshake timed out";
    case RealityErrorKind::CertificateVerification: return "REALITY certificate verification failed";
    // Only this kind reads tls_text. For the other kinds a filled tls_text never shows in the
    // message, though the defaulted operator== still compares it.
    case RealityErrorKind::TlsProtocol: return "REALITY TLS protocol processing failed: " + tls_text;
    case RealityErrorKind::RequiresTls13: return "REALITY requires TLS 1.3";
    case RealityErrorKind::TransportRead: return "TLS transport read failed";
    case RealityErrorKind::TransportWrite: return "TLS transport write failed";
    case RealityErrorKind::PeerClosed: return "TLS peer closed the connection";
    case RealityErrorKind::PlaintextRead: return "plaintext read failed";
    case RealityErrorKind::PlaintextWrite: return "plaintext write failed";
    case RealityErrorKind::RawReadNotRecordAligned: return "XTLS Vision raw read transition is not record-aligned";
    case RealityErrorKind::TcpShutdown: return "TCP shutdown failed";
  }
  return "REALITY error";
}

// Streams the same text message() returns, including the appended TLS text for TlsProtocol.
std::ostream& operator<<(std::ostream& out, const RealityError& error) { return out << error.message(); }

}  // namespace qc::reality

#pragma once
// The TLS client's one error type: a kind (what went wrong, for callers that map
// errors) and a fixed English text. Alerts sent or received are carried along.

#include <cstdint>
#include <string>

namespace qc::tls {

enum class TlsErrorKind : uint8_t {
  general,              // fixed text, e.g. a ClientHello plan check
  invalid_message,      // a peer message could not be decoded
  peer_misbehaved,      // a peer message was well-formed but broke the protocol
  peer_incompatible,    // the peer chose something this client does not do (TLS 1.2)
  invalid_certificate,  // certificate or CertificateVerify refused
  alert_received,       // the peer sent a fatal alert
  decrypt_failed,       // a record failed authentication
  closed,               // close_notify was received; no more data
  random_failed,        // the random source failed
  transport,            // the socket under the TLS stream failed or closed
};

// TLS alert descriptions this client sends or names (RFC 8446, section 6).
namespace alert {
inline constexpr uint8_t close_notify = 0;
inline constexpr uint8_t unexpected_message = 10;
inline constexpr uint8_t bad_record_mac = 20;
inline constexpr uint8_t record_overflow = 22;
inline constexpr uint8_t handshake_failure = 40;
inline constexpr uint8_t bad_certificate = 42;
inline constexpr uint8_t unsupported_certificate = 43;
inline constexpr uint8_t certificate_unknown = 46;
inline constexpr uint8_t illegal_parameter = 47;
inline constexpr uint8_t unknown_ca = 48;
inline constexpr uint8_t decode_error = 50;
inline constexpr uint8_t decrypt_error = 51;
inline constexpr uint8_t protocol_version = 70;
inline constexpr uint8_t internal_error = 80;
inline constexpr uint8_t missing_extension = 109;
inline constexpr uint8_t unsupported_extension = 110;
inline constexpr uint8_t no_application_protocol = 120;
}  // namespace alert

struct TlsError {
  TlsErrorKind kind = TlsErrorKind::general;
  std::string message;
  // Alert to send to the peer (for local failures) or the alert received; 0xFF = none.
  uint8_t alert = 0xFF;

  static TlsError general(std::string text) { return {TlsErrorKind::general, std::move(text), 0xFF}; }
  static TlsError decode(std::string text) {
    return {TlsErrorKind::invalid_message, std::move(text), alert::decode_error};
  }
  static TlsError misbehaved(std::string text, uint8_t a) {
    return {TlsErrorKind::peer_misbehaved, std::move(text), a};
  }
  const std::string& what() const { return message; }
};

// Fixed texts shared by several modules.
inline constexpr const char* kRequiresTls13 = "REALITY requires TLS 1.3";
inline constexpr const char* kRandomFailed = "failed to get random bytes";
inline constexpr const char* kTransportReadFailed = "TLS transport read failed";
inline constexpr const char* kTransportWriteFailed = "TLS transport write failed";
inline constexpr const char* kPeerClosedTransport = "TLS peer closed the connection";
inline constexpr const char* kRawReadNotAligned = "XTLS Vision raw read transition is not record-aligned";

}  // namespace qc::tls

#pragma once
// TLS for the QUIC connection (GnuTLS): TLS 1.3 only, ALPN "h3", and the
// server-certificate decision of PinnedOrWebPkiVerifier: with pins the SHA-256
// of the end-entity certificate must match one; without pins the chain must
// lead to a trusted root and match the server name.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hysteria2/runtime_error.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

using CertificatePin = std::array<std::uint8_t, 32>;

// Roots for the web-PKI decision: PEM certificates. The built-in store is the
// system bundle captured at build time; tests inject their own CA.
struct TrustAnchors {
  std::string pem;
  static std::shared_ptr<const TrustAnchors> built_in();
};

class PinnedOrWebPkiVerifier {
 public:
  PinnedOrWebPkiVerifier(std::vector<CertificatePin> pins, std::shared_ptr<const TrustAnchors> anchors)
      : pins_(std::move(pins)), anchors_(std::move(anchors)) {}

  const std::vector<CertificatePin>& pins() const noexcept { return pins_; }
  // Decides on the peer's chain of a handshake in progress; true accepts.
  bool verify_server_cert(gnutls_session_t session, std::string_view server_name) const;
  // True when the SHA-256 of the DER bytes equals one of the pins.
  bool matches_pin(std::span<const std::uint8_t> end_entity_der) const;
  // PinnedOrWebPkiVerifier { default_verifier: WebPkiServerVerifier, pins: [..hex..] }
  std::string debug_string() const;

 private:
  std::vector<CertificatePin> pins_;
  std::shared_ptr<const TrustAnchors> anchors_;
};

// Credentials and verifier of one QUIC session (built anew for every session).
class QuicClientConfig {
 public:
  static Expected<std::shared_ptr<QuicClientConfig>, Hysteria2RuntimeError> build(
      std::vector<CertificatePin> pins, std::shared_ptr<const TrustAnchors> anchors);
  ~QuicClientConfig();
  QuicClientConfig(const QuicClientConfig&) = delete;
  QuicClientConfig& operator=(const QuicClientConfig&) = delete;

  // Priority, ALPN, server name, credentials and the verify hook on a new
  // session; the hook finds its verifier through the session's owner.
  bool configure(gnutls_session_t session, std::string_view server_name,
                 gnutls_certificate_verify_function* hook) const;
  const PinnedOrWebPkiVerifier& verifier() const noexcept { return verifier_; }

 private:
  explicit QuicClientConfig(PinnedOrWebPkiVerifier verifier) : verifier_(std::move(verifier)) {}
  PinnedOrWebPkiVerifier verifier_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

}  // namespace qc::hysteria2

#pragma once
// The server-certificate check hook and the standard web-PKI verifier built on
// OpenSSL's X509 verification. REALITY installs its own verifier through the
// same interface.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/expected.h"
#include "tls/error.h"
#include "tls/wire.h"

namespace qc::tls {

class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // chain[0] is the end-entity certificate (DER), the rest intermediates.
  virtual Expected<void, TlsError> verify_server_certificate(const std::vector<Bytes>& chain,
                                                             std::string_view server_name, ByteView ocsp) = 0;
  // `message` is the content the server signed (RFC 8446, section 4.4.3).
  virtual Expected<void, TlsError> verify_tls13_signature(ByteView message, ByteView end_entity_der,
                                                          uint16_t scheme, ByteView signature);
  // Schemes offered in signature_algorithms, in order.
  virtual std::vector<uint16_t> supported_schemes() const;
};

// The standard TLS 1.3 signature check: ECDSA P-256/P-384, RSA-PSS (rsae) and Ed25519.
Expected<void, TlsError> verify_signature_with_certificate(ByteView message, ByteView end_entity_der,
                                                           uint16_t scheme, ByteView signature);

// The default scheme list: 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0807.
std::vector<uint16_t> default_signature_schemes();

// Web PKI: chain building to a trust store and a host-name (or IP) match.
class WebPkiVerifier : public CertificateVerifier {
 public:
  // Takes ownership of the store.
  explicit WebPkiVerifier(X509_STORE* roots);
  ~WebPkiVerifier() override;
  // The system's default trust anchors, read once per process and shared.
  static std::shared_ptr<WebPkiVerifier> with_system_roots();
  // A store holding the given DER certificates as anchors.
  static std::shared_ptr<WebPkiVerifier> with_roots(const std::vector<Bytes>& der_roots);
  Expected<void, TlsError> verify_server_certificate(const std::vector<Bytes>& chain, std::string_view server_name,
                                                     ByteView ocsp) override;

 private:
  X509_STORE* roots_;
};

}  // namespace qc::tls

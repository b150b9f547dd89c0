/*
 * Builds the GnuTLS client side of a QUIC connection. QuicClientConfig::build pairs certificate
 * credentials with a PinnedOrWebPkiVerifier. configure then puts a TLS 1.3-only priority,
 * mandatory "h3" ALPN, SNI for host names and a verify hook on each session, and that hook calls
 * verify_server_cert on the peer chain. With pins, only the SHA-256 of the first certificate is
 * compared. Without pins, the whole chain is imported and checked against the PEM anchors for the
 * server name and the TLS web-server key purpose, with CRL checks off.
 */
#include "hysteria2/tls_context.h"

#include <gnutls/crypto.h>

#include <cstring>

#include "hysteria2/builtin_roots.h"

namespace qc::hysteria2 {

namespace {
bool is_ip_literal(std::string_view name) {
  return name.find(':') != std::string_view::npos ||
         (!name.empty() && name.find_first_not_of("0123456789.") == std::string_view::npos);
}
}  // namespace

// The function-local static is built once on the first call and the same pointer is shared by
// every caller.
std::shared_ptr<const TrustAnchors> TrustAnchors::built_in() {
  static const auto anchors = std::make_shared<const TrustAnchors>(TrustAnchors{std::string(builtin_root_pem())});
  return anchors;
}

bool PinnedOrWebPkiVerifier::matches_pin(std::span<const std::uint8_t> der) const {
  CertificatePin digest{};
  // A failed hash rejects the certificate rather than comparing an all-zero digest.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()) != 0) return false;
  for (const auto& pin : pins_) {
    // gnutls_memcmp takes the same time wherever the bytes differ.
    if (gnutls_memcmp(pin.data(), digest.data(), digest.size()) == 0) return true;
  }
  return false;
}

bool PinnedOrWebPkiVerifier::verify_server_cert(gnutls_session_t session, std::string_view server_name) const {
  unsigned int count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (!chain || count == 0) return false;
  // With any pin set, chain validation is skipped entirely: only chain[0] is hashed, and neither
  // its name nor its validity dates are checked.
  if (!pins_.empty()) return matches_pin({chain[0].data, chain[0].size});

  std::vector<gnutls_x509_crt_t> certificates;
  // Frees every handle imported so far; it runs on every exit path after the loop.
  auto free_certificates = [&] {
    for (auto crt : certificates) gnutls_x509_crt_deinit(crt);
  };
  for (unsigned int i = 0; i < count; ++i) {
    gnutls_x509_crt_t crt = nullptr;
    // A failed init stops the loop, and the size check below then rejects the chain.
    if (gnutls_x509_crt_init(&crt) < 0) break;
    certificates.push_back(crt);
    if (gnutls_x509_crt_import(crt, &chain[i], GNUTLS_X509_FMT_DER) < 0) {
      free_certificates();
      return false;
    }
  }
  if (certificates.size() != count) {
    free_certificates();
    return false;
  }
  gnutls_x509_trust_list_t trust = nullptr;
  if (gnutls_x509_trust_list_init(&trust, 0) < 0) {
    free_certificates();
    return false;
  }
  bool accepted = false;
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(anchors_->pem.data())),
                     static_cast<unsigned int>(anchors_->pem.size())};
  // add_trust_mem returns the number of CAs added. With no usable root, verification is skipped
  // and accepted stays false.
  if (!anchors_->pem.empty() &&
      gnutls_x509_trust_list_add_trust_mem(trust, &pem, nullptr, GNUTLS_X509_FMT_PEM, 0, 0) > 0) {
    // The copy makes the host name NUL-terminated, which GnuTLS uses to find its length when the
    // vdata size is 0.
    std::string host(server_name);
    gnutls_typed_vdata_st data[2] = {
        {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(host.data()), 0},
        {GNUTLS_DT_KEY_PURPOSE_OID, reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0},
    };
    unsigned int status = 0;
    int rv = gnutls_x509_trust_list_verify_crt2(trust, certificates.data(), count, data, 2,
                                                GNUTLS_VERIFY_DISABLE_CRL_CHECKS, &status, nullptr);
    // Both the return code and the status bitmask must be zero to accept.
    accepted = rv == 0 && status == 0;
  }
  free_certificates();
  // Passing 1 also frees the CA certificates held by the list.
  gnutls_x509_trust_list_deinit(trust, 1);
  return accepted;
}

std::string PinnedOrWebPkiVerifier::debug_string() const {
  static const char* digits = "0123456789abcdef";
  std::string out = "PinnedOrWebPkiVerifier { default_verifier: WebPkiServerVerifier, pins: [";
  // Each pin prints as 64 hex digits, and pins are separated by ", ".
  for (std::size_t i = 0; i < pins_.size(); ++i) {
    if (i) out += ", ";
    for (auto b : pins_[i]) {
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
  return out + "] }";
}

Expected<std::shared_ptr<QuicClientConfig>, Hysteria2RuntimeError> QuicClientConfig::build(
    std::vector<CertificatePin> pins, std::shared_ptr<const TrustAnchors> anchors) {
  // Null anchors fall back to the built-in store.
  if (!anchors) anchors = TrustAnchors::built_in();
  std::shared_ptr<QuicClientConfig> config(
      new QuicClientConfig(PinnedOrWebPkiVerifier(std::move(pins), std::move(anchors))));
  if (gnutls_certificate_allocate_credentials(&config->credentials_) < 0) {
    // Resetting to null keeps the destructor from freeing credentials that were never allocated.
    config->credentials_ = nullptr;
    return unexpected(Hysteria2RuntimeError::Kind::TlsConfigurationFailed);
  }
  return config;
}

QuicClientConfig::~QuicClientConfig() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

bool QuicClientConfig::configure(gnutls_session_t session, std::string_view server_name,
                                 gnutls_certificate_verify_function* hook) const {
  // Allows only TLS 1.3 and these four AEAD ciphers, and disables middlebox compatibility mode,
  // which QUIC does not use.
  static constexpr const char* kPriority =
      "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
      "+CHACHA20-POLY1305:+AES-128-CCM";
  if (gnutls_priority_set_direct(session, kPriority, nullptr) < 0) return false;
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) < 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // Because ALPN is mandatory, the handshake fails unless the server selects "h3".
  if (gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY) < 0) return false;
  if (!is_ip_literal(server_name) &&
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size()) < 0) {
    return false;
  }
  // The hook is set last, so any earlier failure leaves the session without one.
  gnutls_session_set_verify_function(session, hook);
  return true;
}

}  // namespace qc::hysteria2

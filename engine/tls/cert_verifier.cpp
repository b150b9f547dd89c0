/*
 * Verifies a TLS 1.3 server's certificate chain against an OpenSSL root store, and checks
 * CertificateVerify signatures with the leaf's public key. Both paths decode the leaf through a
 * thread-local cache that holds the last leaf DER, so the second use in one handshake reuses the
 * decoded certificate; each caller gets its own reference and must free it. Signature checks map
 * each scheme to a digest and a required key type before calling EVP_DigestVerify. Chain checks
 * build a store context per call from the leaf, the intermediates that decode, and a host or IP
 * name to match.
 */
#include "tls/cert_verifier.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "tls/codepoints.h"

namespace qc::tls {

namespace {
// A signature that fails to verify, including a scheme or key type that does not fit, is reported
// with decrypt_error; a certificate that does not decode gets bad_certificate.
TlsError bad_signature() {
  return TlsError{TlsErrorKind::invalid_certificate, "invalid peer certificate: bad signature", alert::decrypt_error};
}
TlsError bad_encoding() {
  return TlsError{TlsErrorKind::invalid_certificate, "invalid peer certificate: bad encoding", alert::bad_certificate};
}

// Returns null when the DER does not decode or leaves bytes after the certificate, so only an
// exact single-certificate encoding is accepted.
X509* parse_cert(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// The server's leaf certificate is needed twice per handshake, for the path
// check and for the CertificateVerify signature, and decoding it is the larger
// part of both. The last leaf decoded on this thread is kept with its DER, so
// the second use of the same certificate takes it without decoding again.
class LeafCache {
 public:
  ~LeafCache() { X509_free(cert_); }
  // A new reference to the certificate of `der`, or null when it does not decode.
  X509* get(ByteView der) {
    // Decodes again when nothing is cached or the bytes differ. The size check also keeps the
    // three-iterator std::equal from reading past der_.
    if (!cert_ || der.size() != der_.size() || !std::equal(der.begin(), der.end(), der_.begin())) {
      X509_free(cert_);
      // The old DER is cleared before parsing, so a failed parse leaves the cache empty rather
      // than pairing stale bytes with a null certificate.
      der_.clear();
      cert_ = parse_cert(der);
      if (!cert_) return nullptr;
      der_.assign(der.begin(), der.end());
    }
    // The cache keeps its own reference, so each caller gets an extra reference and releases it
    // with X509_free.
    X509_up_ref(cert_);
    return cert_;
  }

 private:
  Bytes der_;
  X509* cert_ = nullptr;
};

X509* parse_leaf(ByteView der) {
  // thread_local gives each thread its own cache, so handshakes on different threads never share
  // it.
  thread_local LeafCache cache;
  return cache.get(der);
}
}  // namespace

std::vector<uint16_t> default_signature_schemes() {
  return {scheme::ecdsa_secp256r1_sha256, scheme::rsa_pss_rsae_sha256, scheme::rsa_pkcs1_sha256,
          scheme::ecdsa_secp384r1_sha384, scheme::rsa_pss_rsae_sha384, scheme::rsa_pkcs1_sha384,
          scheme::rsa_pss_rsae_sha512,    scheme::rsa_pkcs1_sha512,    scheme::ed25519};
}

std::vector<uint16_t> CertificateVerifier::supported_schemes() const { return default_signature_schemes(); }

Expected<void, TlsError> CertificateVerifier::verify_tls13_signature(ByteView message, ByteView der, uint16_t s,
                                                                     ByteView signature) {
  return verify_signature_with_certificate(message, der, s, signature);
}

Expected<void, TlsError> verify_signature_with_certificate(ByteView message, ByteView der, uint16_t s,
                                                           ByteView signature) {
  X509* cert = parse_leaf(der);
  if (!cert) return unexpected(bad_encoding());
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const EVP_MD* md = nullptr;
  int type = key ? EVP_PKEY_get_base_id(key) : 0;
  bool pss = false;
  bool ok_type = false;
  // Sets the digest, whether PSS padding applies and whether the key type fits the scheme. Ed25519
  // leaves md null because it takes no separate digest. Any other scheme leaves ok_type false, so
  // verification is skipped and the check fails.
  switch (s) {
    case scheme::ecdsa_secp256r1_sha256:
    case scheme::ecdsa_secp384r1_sha384: {
      // TLS 1.3 ties the curve to the scheme.
      md = s == scheme::ecdsa_secp256r1_sha256 ? EVP_sha256() : EVP_sha384();
      char name[32] = {0};
      size_t n = 0;
      // The key's group name must match the scheme's curve, so a P-384 key offered under the P-256
      // scheme is refused.
      ok_type = type == EVP_PKEY_EC && EVP_PKEY_get_group_name(key, name, sizeof(name), &n) == 1 &&
                std::string(name) == (s == scheme::ecdsa_secp256r1_sha256 ? "prime256v1" : "secp384r1");
      break;
    }
    case scheme::rsa_pss_rsae_sha256:
    case scheme::rsa_pss_rsae_sha384:
    case scheme::rsa_pss_rsae_sha512:
      md = s == scheme::rsa_pss_rsae_sha256 ? EVP_sha256() : s == scheme::rsa_pss_rsae_sha384 ? EVP_sha384() : EVP_sha512();
      pss = true;
      ok_type = type == EVP_PKEY_RSA;
      break;
    case scheme::ed25519:
      ok_type = type == EVP_PKEY_ED25519;
      break;
    default:  // PKCS#1 v1.5 is not allowed for TLS 1.3 CertificateVerify
      break;
  }
  bool ok = false;
  if (ok_type) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
    if (ok && pss)
      ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
  }
  // Releases the reference parse_leaf handed out; the cached reference remains.
  X509_free(cert);
  if (!ok) return unexpected(bad_signature());
  return {};
}

WebPkiVerifier::WebPkiVerifier(X509_STORE* roots) : roots_(roots) {}
WebPkiVerifier::~WebPkiVerifier() { X509_STORE_free(roots_); }

std::shared_ptr<WebPkiVerifier> WebPkiVerifier::with_system_roots() {
  // Reading the system store from disk costs tens of milliseconds of the
  // caller's thread; it is read once and the verifier (a store only read
  // from, with a context per check) is shared by every connection.
  static const std::shared_ptr<WebPkiVerifier> shared = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    return std::make_shared<WebPkiVerifier>(s);
  }();
  return shared;
}

std::shared_ptr<WebPkiVerifier> WebPkiVerifier::with_roots(const std::vector<Bytes>& der_roots) {
  X509_STORE* s = X509_STORE_new();
  // Roots that fail to decode are skipped without an error. The store takes its own reference, so
  // the local one is freed.
  for (const auto& d : der_roots) {
    if (X509* x = parse_cert(d)) {
      X509_STORE_add_cert(s, x);
      X509_free(x);
    }
  }
  return std::make_shared<WebPkiVerifier>(s);
}

// The unnamed third argument is not used, and an empty chain fails before anything is decoded.
Expected<void, TlsError> WebPkiVerifier::verify_server_certificate(const std::vector<Bytes>& chain,
                                                                   std::string_view server_name, ByteView) {
  auto fail = [](const char* why, uint8_t a) {
    return unexpected(TlsError{TlsErrorKind::invalid_certificate, std::string("invalid peer certificate: ") + why, a});
  };
  if (chain.empty()) return fail("no certificate", alert::bad_certificate);
  X509* leaf = parse_leaf(chain[0]);
  if (!leaf) return fail("bad encoding", alert::bad_certificate);
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  // Intermediates that fail to decode are dropped rather than failing the check; path building may
  // then fail for lack of an issuer.
  for (size_t i = 1; i < chain.size(); ++i)
    if (X509* x = parse_cert(chain[i])) sk_X509_push(intermediates, x);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = ctx && X509_STORE_CTX_init(ctx, roots_, leaf, intermediates) == 1;
  if (ok) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    std::string name(server_name);
    unsigned char ip[16];
    // A server name that parses as an IPv4 or IPv6 literal is matched against IP address entries;
    // anything else is matched against DNS names.
    if (inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1)
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    ok = X509_verify_cert(ctx) == 1;
  }
  // The error is read before the context is freed. With no context it stays 0 and falls through to
  // the unknown issuer case.
  int err = ctx ? X509_STORE_CTX_get_error(ctx) : 0;
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(intermediates, X509_free);
  X509_free(leaf);
  // Name and validity-period errors keep bad_certificate. Every other failure, including a missing
  // context, is reported as an unknown issuer with the unknown_ca alert.
  if (!ok) {
    if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return fail("not valid for name", alert::bad_certificate);
    if (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID)
      return fail("expired or not yet valid", alert::bad_certificate);
    return fail("unknown issuer", alert::unknown_ca);
  }
  return {};
}

}  // namespace qc::tls

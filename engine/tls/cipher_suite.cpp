/*
 * Maps the three TLS 1.3 suite ids to their key length, hash length and OpenSSL hash and AEAD
 * getters, and recognizes a fixed set of TLS 1.2 suite ids.
 */
#include "tls/cipher_suite.h"

namespace qc::tls {

namespace {
// Lengths are in bytes. The hash and AEAD are stored as getter functions, called only when a suite
// is used.
const CipherSuite kSuites[] = {
    {suite::aes_128_gcm_sha256, "TLS_AES_128_GCM_SHA256", 16, 32, &EVP_sha256, &EVP_aes_128_gcm},
    {suite::aes_256_gcm_sha384, "TLS_AES_256_GCM_SHA384", 32, 48, &EVP_sha384, &EVP_aes_256_gcm},
    {suite::chacha20_poly1305_sha256, "TLS_CHACHA20_POLY1305_SHA256", 32, 32, &EVP_sha256,
     &EVP_chacha20_poly1305},
};
}  // namespace

// Linear search over three entries; the returned pointer refers to static storage.
const CipherSuite* find_tls13_suite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

// The same six ids as ClientConfig's default TLS 1.2 list. Other legacy ids, such as 0xc013 from
// the Chrome 133 plan, return false.
bool is_tls12_suite(uint16_t id) {
  switch (id) {
    case 0xc02b: case 0xc02c: case 0xc02f: case 0xc030: case 0xcca8: case 0xcca9:
      return true;
    default:
      return false;
  }
}

}  // namespace qc::tls

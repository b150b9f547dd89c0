#pragma once
// The three TLS 1.3 cipher suites this client negotiates.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace qc::tls {

namespace suite {
inline constexpr uint16_t aes_128_gcm_sha256 = 0x1301;
inline constexpr uint16_t aes_256_gcm_sha384 = 0x1302;
inline constexpr uint16_t chacha20_poly1305_sha256 = 0x1303;
}  // namespace suite

struct CipherSuite {
  uint16_t id;
  const char* name;
  size_t key_len;
  size_t hash_len;
  const EVP_MD* (*hash)();
  const EVP_CIPHER* (*aead)();
};

// nullptr for any suite other than the three TLS 1.3 ones.
const CipherSuite* find_tls13_suite(uint16_t id);

// TLS 1.2 suites the client may advertise (never completed).
bool is_tls12_suite(uint16_t id);

}  // namespace qc::tls

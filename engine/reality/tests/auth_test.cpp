/*
 * Tests config parsing and the REALITY authentication helpers against independent OpenSSL code.
 * The config tests drive RealityClientConfig::create through accepted and refused keys and short
 * ids. The auth tests derive the key both through derive_auth_key and by hand with X25519 and
 * HKDF-SHA256, then seal a ClientHello-shaped buffer and open it with AES-256-GCM. They also check
 * the sealer's layout and clock refusals, and certificates whose signature is an HMAC over the
 * Ed25519 public key.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "reality/auth.h"
#include "reality/config.h"

namespace qc::reality {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The accepted key must also leave client_version at its default, and every refused case must give
// the public-key message.
TEST(RealityConfig, PublicKeyRules) {
  // 32 bytes 0x01..0x20 as unpadded base64url.
  const char* good = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  auto config = RealityClientConfig::create(good, "");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server_public_key[0], 1);
  EXPECT_EQ(config->server_public_key[31], 32);
  EXPECT_EQ(config->client_version, (std::array<std::uint8_t, 3>{26, 3, 27}));

  // The padded, 31-byte and 33-byte keys fail the 43-character length check. "leftover bits"
  // changes only the last character, so its unused bits are nonzero, and the standard-alphabet key
  // contains '+'.
  struct Case { std::string key; const char* why; } refused[] = {
      {std::string(good) + "=", "padding"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB", "leftover bits"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw", "31 bytes"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", "33 bytes"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "all zero"},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eH+A", "standard alphabet"},
      {"", "empty"},
  };
  for (const auto& c : refused) {
    auto bad = RealityClientConfig::create(c.key, "");
    ASSERT_FALSE(bad) << c.why;
    EXPECT_EQ(bad.error().message(), "REALITY server public key is invalid") << c.why;
  }
}

TEST(RealityConfig, ShortIdRules) {
  const char* key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  EXPECT_EQ(RealityClientConfig::create(key, "")->short_id, (std::array<std::uint8_t, 8>{}));
  EXPECT_EQ(RealityClientConfig::create(key, "0a")->short_id, (std::array<std::uint8_t, 8>{0x0a}));
  EXPECT_EQ(RealityClientConfig::create(key, "ABcd")->short_id, RealityClientConfig::create(key, "abCD")->short_id);
  EXPECT_EQ(RealityClientConfig::create(key, "0123456789abcdef")->short_id,
            (std::array<std::uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  // Odd length, a non-hex digit, 18 digits (over 16) and a leading space are each refused.
  for (const char* bad : {"abc", "0g", "0123456789abcdef01", " 0a"}) {
    auto result = RealityClientConfig::create(key, bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(), "REALITY short id is invalid");
  }
  std::ostringstream out;
  out << *RealityClientConfig::create(key, "0a");
  // The display form must not contain the start of the key's base64 text.
  EXPECT_EQ(out.str().find("AQID"), std::string::npos);
  EXPECT_NE(out.str().find("[REDACTED]"), std::string::npos);
  EXPECT_NE(out.str().find("26, 3, 27"), std::string::npos);
}

SecretBytes<32> secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return SecretBytes<32>(std::span<const std::uint8_t, 32>(raw));
}

// The server side of the exchange, written directly on OpenSSL.
Bytes server_shared(const SecretBytes<32>& server_secret, const std::array<std::uint8_t, 32>& client_public) {
  // These checks use EXPECT rather than ASSERT because gtest's ASSERT macros need a function
  // returning void.
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, server_secret.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, client_public.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  Bytes shared(32);
  std::size_t length = 32;
  EXPECT_GT(EVP_PKEY_derive_init(ctx), 0);
  EXPECT_GT(EVP_PKEY_derive_set_peer(ctx, peer), 0);
  EXPECT_GT(EVP_PKEY_derive(ctx, shared.data(), &length), 0);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
  return shared;
}

TEST(RealityAuth, KeyAgreementAndSealRoundTrip) {
  SecretBytes<32> server = secret_of(0x42);
  SecretBytes<32> client = secret_of(0x17);
  auto server_public = *x25519_public_key(server);
  auto client_public = *x25519_public_key(client);
  ClientRandom random;
  // Distinct bytes make the salt random[0..20) and the nonce random[20..32) differ.
  for (std::size_t i = 0; i < 32; ++i) random[i] = static_cast<std::uint8_t>(i * 7);
  auto key = derive_auth_key(client, server_public, random);
  ASSERT_TRUE(key);

  // Independent derivation of the same key from the server's side.
  Bytes shared = server_shared(server, client_public);
  std::uint8_t expected[32];
  std::size_t out_length = 32;
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ASSERT_GT(EVP_PKEY_derive_init(kdf), 0);
  EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
  // The expected key uses the first 20 random bytes as salt, the X25519 secret as key and
  // "REALITY" as info.
  EVP_PKEY_CTX_set1_hkdf_salt(kdf, random.data(), 20);
  EVP_PKEY_CTX_set1_hkdf_key(kdf, shared.data(), 32);
  EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>("REALITY"), 7);
  ASSERT_GT(EVP_PKEY_derive(kdf, expected, &out_length), 0);
  EVP_PKEY_CTX_free(kdf);
  EXPECT_EQ(0, std::memcmp(expected, key->data(), 32));

  // A ClientHello-shaped message: type 1, length, version, random, sid 32 zero.
  Bytes hello(120, 0xAB);
  // Offsets follow a handshake message: byte 0 is the type, 1..3 the length, 4..5 the version,
  // 6..37 the random, 38 the session-id length and 39..70 the session id. The buffer's own random
  // bytes stay 0xAB, because the sealer is given random separately.
  hello[0] = 1;
  hello[38] = 32;
  std::fill(hello.begin() + 39, hello.begin() + 71, 0);
  // zeroed keeps the copy from before sealing, whose zero session id is the AAD the server
  // rebuilds.
  Bytes zeroed = hello;
  std::array<std::uint8_t, 8> short_id{0x0a};
  std::array<std::uint8_t, 3> version{26, 3, 27};
  ASSERT_TRUE(seal_client_hello(hello, *key, random, short_id, version, 1700000000));
  EXPECT_NE(Bytes(hello.begin() + 39, hello.begin() + 71), Bytes(32, 0));

  // Open with plain OpenSSL: AES-256-GCM, nonce random[20..32), AAD = zeroed hello.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t plain[16];
  int length = 0;
  ASSERT_GT(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, expected, random.data() + 20), 0);
  ASSERT_GT(EVP_DecryptUpdate(ctx, nullptr, &length, zeroed.data(), static_cast<int>(zeroed.size())), 0);
  // The 32-byte session id holds 16 ciphertext bytes at 39..54 and the 16-byte GCM tag at 55..70.
  ASSERT_GT(EVP_DecryptUpdate(ctx, plain, &length, hello.data() + 39, 16), 0);
  ASSERT_GT(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, hello.data() + 55), 0);
  ASSERT_GT(EVP_DecryptFinal_ex(ctx, plain + length, &length), 0);
  EVP_CIPHER_CTX_free(ctx);
  std::uint32_t seconds = 1700000000;
  // The plaintext is the three version bytes, a zero byte, the seconds as four big-endian bytes,
  // then the eight short-id bytes.
  Bytes expected_plain{26, 3, 27, 0, static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
                       static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds), 0x0a, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(plain, plain + 16), expected_plain);
}

// derive_auth_key must refuse this server key with the shared-secret error instead of producing a
// key.
TEST(RealityAuth, SmallOrderServerKeyIsRefused) {
  std::array<std::uint8_t, 32> zero_point{};
  ClientRandom random{};
  auto key = derive_auth_key(secret_of(0x17), zero_point, random);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "invalid REALITY shared secret");
}

// Each malformed hello or out-of-range clock must fail with its message and leave the hello
// unchanged.
TEST(RealityAuth, FinalizerLayoutAndClock) {
  AuthKey key;
  ClientRandom random{};
  std::array<std::uint8_t, 8> short_id{};
  std::array<std::uint8_t, 3> version{26, 3, 27};
  auto good = [] {
    Bytes hello(100, 0);
    hello[0] = 1;
    hello[38] = 32;
    return hello;
  };
  // The cases are a session-id length of 16, a nonzero byte at 50 inside the session id, message
  // type 2, a 70-byte hello too short to end the session id at 71, a clock before the epoch, and
  // 2^32 seconds, one past what four bytes hold.
  struct Case { Bytes hello; std::int64_t now; const char* text; } cases[] = {
      {[&] { Bytes h = good(); h[38] = 16; return h; }(), 1, "REALITY ClientHello session id layout mismatch"},
      {[&] { Bytes h = good(); h[50] = 1; return h; }(), 1, "REALITY ClientHello session id layout mismatch"},
      {[&] { Bytes h = good(); h[0] = 2; return h; }(), 1, "REALITY ClientHello session id layout mismatch"},
      {Bytes(70, 0), 1, "REALITY ClientHello session id layout mismatch"},
      {good(), -1, "system time is before UNIX epoch"},
      {good(), 4294967296, "system time exceeds REALITY range"},
  };
  for (auto& c : cases) {
    Bytes before = c.hello;
    auto result = seal_client_hello(c.hello, key, random, short_id, version, c.now);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(c.hello, before);
  }
  Bytes last_second = good();
  // 4294967295, the largest four-byte value, is still accepted.
  EXPECT_TRUE(seal_client_hello(last_second, key, random, short_id, version, 4294967295));
}

// A self-signed Ed25519 certificate whose signature field is replaced.
Bytes ed25519_certificate(const AuthKey* key, EVP_PKEY** out_key = nullptr) {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(gen);
  EVP_PKEY_keygen(gen, &pkey);
  EVP_PKEY_CTX_free(gen);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, pkey);
  X509_sign(cert, pkey, nullptr);
  // The first call sizes the encoding, and the second writes it and advances cursor.
  int length = i2d_X509(cert, nullptr);
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  i2d_X509(cert, &cursor);
  if (key) {
    std::uint8_t raw[32];
    std::size_t raw_length = 32;
    EVP_PKEY_get_raw_public_key(pkey, raw, &raw_length);
    unsigned int mac_length = 0;
    HMAC(EVP_sha512(), key->data(), 32, raw, 32, der.data() + der.size() - 64, &mac_length);
  }
  X509_free(cert);
  if (out_key) *out_key = pkey; else EVP_PKEY_free(pkey);
  return der;
}

TEST(RealityAuth, CertificateCheck) {
  AuthKey key;
  // Byte 0 makes this key differ from the zero-filled other below.
  key.data()[0] = 9;
  Bytes der = ed25519_certificate(&key);
  auto parts = reality_certificate_parts(der);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(reality_signature_matches(key, *parts));
  // Flipping one bit of the signature must break the match.
  parts->signature[63] ^= 1;
  EXPECT_FALSE(reality_signature_matches(key, *parts));

  AuthKey other;
  EXPECT_FALSE(reality_signature_matches(other, *reality_certificate_parts(der)));
  // A five-byte input that is not a whole certificate yields no parts.
  EXPECT_FALSE(reality_certificate_parts(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));

  // An ECDSA certificate has no REALITY parts.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_pubkey(cert, ec);
  X509_sign(cert, ec, EVP_sha256());
  unsigned char* buffer = nullptr;
  // With a null buffer pointer, i2d_X509 allocates the buffer, hence the OPENSSL_free.
  int length = i2d_X509(cert, &buffer);
  EXPECT_FALSE(reality_certificate_parts(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(length))));
  OPENSSL_free(buffer);
  X509_free(cert);
  EVP_PKEY_free(ec);
}

}  // namespace
}  // namespace qc::reality

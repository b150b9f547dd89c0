/*
 * Implements REALITY client authentication on OpenSSL. derive_auth_key runs X25519 between the
 * ephemeral secret and the server key, rejects an all-zero result, and stretches the shared secret
 * with HKDF-SHA256 into the AuthKey. That one key serves both directions. seal_client_hello checks
 * the ClientHello layout and the clock range, then has seal_session_id encrypt version, time and
 * short id with AES-256-GCM, and writes the 32 sealed bytes over the zeroed session id. For the
 * server's reply, reality_certificate_parts pulls out the Ed25519 key and the 64-byte signature,
 * and reality_signature_matches checks that signature as HMAC-SHA512 under the same key. The key
 * must therefore be derived before either step.
 */
#include "reality/auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace qc::reality {
namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Runs HKDF extract-then-expand with SHA-256. The output length is out.size(), for example 32 for
// an AuthKey, and any OpenSSL failure or short output returns false.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) return false;
  if (EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0) return false;
  if (EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0) return false;
  if (EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0) return false;
  if (EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0)
    return false;
  std::size_t length = out.size();
  return EVP_PKEY_derive(ctx.get(), out.data(), &length) > 0 && length == out.size();
}

}  // namespace

// Returns nothing if OpenSSL rejects the secret or does not produce exactly 32 bytes.
std::optional<std::array<std::uint8_t, 32>> x25519_public_key(const SecretBytes<32>& secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32));
  if (!key) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) <= 0 || length != 32) return std::nullopt;
  return out;
}

Expected<AuthKey, std::string> derive_auth_key(const SecretBytes<32>& ephemeral_secret,
                                               std::span<const std::uint8_t, 32> server_public_key,
                                               const ClientRandom& client_random) {
  // Every failure returns this same message, so callers cannot tell a malformed key from a
  // small-order one.
  const std::string invalid = "invalid REALITY shared secret";
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ephemeral_secret.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_public_key.data(), 32));
  if (!own || !peer) return unexpected(invalid);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SecretBytes<32> shared;
  std::size_t length = shared.size();
  // OpenSSL refuses an all-zero result itself; the explicit test below keeps
  // the rule independent of that.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &length) <= 0 || length != 32)
    return unexpected(invalid);
  // ORs all 32 bytes without stopping early, and a zero total means the whole shared secret was
  // zero.
  std::uint8_t any = 0;
  for (std::size_t i = 0; i < 32; ++i) any |= shared.data()[i];
  if (any == 0) return unexpected(invalid);
  AuthKey key;
  // The salt is client_random[0..20); bytes 20..32 become the GCM nonce in seal_session_id, so the
  // two uses never overlap.
  if (!hkdf_sha256(std::span(client_random).first(20), shared.span(), "REALITY", key.span()))
    return unexpected(invalid);
  return key;
}

Expected<SessionId, RealityError> seal_session_id(const AuthKey& key, const ClientRandom& client_random,
                                                  std::span<const std::uint8_t, 3> client_version,
                                                  std::uint32_t seconds, std::span<const std::uint8_t, 8> short_id,
                                                  std::span<const std::uint8_t> client_hello) {
  const RealityError failed(RealityErrorKind::SessionAuthentication);
  // The plaintext is version (bytes 0–2), a zero (byte 3), seconds big-endian (bytes 4–7) and
  // short id (bytes 8–15). For example, 0x01020304 seconds becomes 01 02 03 04.
  std::uint8_t plain[16] = {client_version[0], client_version[1], client_version[2], 0,
                            static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
                            static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
  std::memcpy(plain + 8, short_id.data(), 8);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  SessionId out{};
  int length = 0;
  // The IV length has to be set to 12 before key and nonce are loaded. The additional-data update
  // with no output buffer must precede the plaintext update. The 16 ciphertext bytes fill
  // out[0..16), and the tag fills out[16..32).
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) > 0 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), client_random.data() + 20) > 0 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &length, client_hello.data(), static_cast<int>(client_hello.size())) > 0 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &length, plain, 16) > 0 && length == 16 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + 16, &length) > 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 16) > 0;
  // Wipes the plaintext on success and on failure alike.
  OPENSSL_cleanse(plain, sizeof plain);
  if (!ok) return unexpected(failed);
  return out;
}

std::int64_t wall_clock_seconds() noexcept {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  auto whole = duration_cast<seconds>(since);
  // Tests the raw count rather than the truncated seconds. duration_cast rounds toward zero, so an
  // instant just before the epoch would otherwise read as 0.
  if (since.count() < 0) return -1;
  return whole.count();
}

Expected<void, std::string> seal_client_hello(std::span<std::uint8_t> client_hello, const AuthKey& key,
                                              const ClientRandom& client_random,
                                              std::span<const std::uint8_t, 8> short_id,
                                              std::span<const std::uint8_t, 3> client_version,
                                              std::int64_t now_seconds) {
  // Byte 0 is handshake type 1. A 4-byte header, 2 version bytes and 32 random bytes put the
  // session-id length at offset 38, and it must be 32. Bytes 39..70 must be zero, and size > 70
  // keeps index 70 in range.
  bool layout = client_hello.size() > 70 && client_hello[0] == 1 && client_hello[38] == 32;
  for (std::size_t i = 39; layout && i < 71; ++i) layout = client_hello[i] == 0;
  if (!layout) return unexpected(std::string("REALITY ClientHello session id layout mismatch"));
  if (now_seconds < 0) return unexpected(std::string("system time is before UNIX epoch"));
  // The seconds travel in 4 bytes, so values from 2^32 up cannot be encoded.
  if (now_seconds >= (std::int64_t{1} << 32)) return unexpected(std::string("system time exceeds REALITY range"));
  auto sealed = seal_session_id(key, client_random, client_version, static_cast<std::uint32_t>(now_seconds),
                                short_id, client_hello);
  if (!sealed) return unexpected(std::string("REALITY session authentication failed"));
  // Written only after sealing, because the additional data must still hold the zeroed session id.
  std::memcpy(client_hello.data() + 39, sealed->data(), 32);
  return {};
}

std::optional<CertificateParts> reality_certificate_parts(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return std::nullopt;
  X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(cert.get());
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* key_bytes = nullptr;
  int key_length = 0;
  if (!pubkey || X509_PUBKEY_get0_param(&algorithm, &key_bytes, &key_length, nullptr, pubkey) <= 0) return std::nullopt;
  // Only a certificate with a 32-byte Ed25519 key and a 64-byte signature yields parts.
  if (OBJ_obj2nid(algorithm) != NID_ED25519 || key_length != 32) return std::nullopt;
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert.get());
  if (!signature || ASN1_STRING_length(signature) != 64) return std::nullopt;
  CertificateParts parts;
  std::memcpy(parts.public_key.data(), key_bytes, 32);
  std::memcpy(parts.signature.data(), ASN1_STRING_get0_data(signature), 64);
  return parts;
}

bool reality_signature_matches(const AuthKey& key, const CertificateParts& parts) {
  std::uint8_t mac[64];
  unsigned int length = 0;
  // The MAC covers exactly the 32-byte public key under the 32-byte AuthKey. CRYPTO_memcmp then
  // compares all 64 bytes in constant time, and the local MAC is wiped afterwards.
  if (!HMAC(EVP_sha512(), key.data(), 32, parts.public_key.data(), 32, mac, &length) || length != 64) return false;
  bool equal = CRYPTO_memcmp(mac, parts.signature.data(), 64) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return equal;
}

Expected<void, RealityError> protect_socket(int fd, const contract::SharedSocketProtector& protector) {
  // An empty protector counts as success, and a refusal becomes SocketProtectionFailed.
  if (!protector) return {};
  if (!protector->protect(contract::PlatformSocket::from_fd(fd))) return unexpected(RealityError(RealityErrorKind::SocketProtectionFailed));
  return {};
}

}  // namespace qc::reality

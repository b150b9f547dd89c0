/*
 * Implements the server side of the REALITY check and the certificate that answers it.
 * open_reality_token runs X25519 between the server's static key and the client's key share. It
 * feeds the result to HKDF-SHA256 to get auth_key, then opens the session id with AES-256-GCM and
 * checks the token's reserved byte, time and short id. make_reality_certificate then builds a
 * self-signed Ed25519 certificate whose signature bytes are replaced by an HMAC-SHA512 keyed with
 * that auth_key, over the certificate's public key.
 */
#include "reality_gate.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace reality_peer {

// Returns 32 zero bytes if OpenSSL rejects the private key.
std::array<std::uint8_t, 32> x25519_public(const std::array<std::uint8_t, 32>& private_key) {
  std::array<std::uint8_t, 32> out{};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  std::size_t length = 32;
  if (key) EVP_PKEY_get_raw_public_key(key, out.data(), &length);
  EVP_PKEY_free(key);
  return out;
}

namespace {

// The 32-byte X25519 entry (group 0x001d) of a key_share extension body.
const std::uint8_t* find_x25519_share(const std::uint8_t* ext, std::size_t length) {
  // The body is a 2-byte list length that must cover the rest exactly, then group(2), size(2),
  // data entries. One X25519 entry gives length 38 and a list length of 36. Any malformed entry
  // returns nullptr.
  if (length < 2) return nullptr;
  std::size_t list = (std::size_t{ext[0]} << 8) | ext[1];
  if (list + 2 != length) return nullptr;
  std::size_t pos = 2;
  while (pos + 4 <= length) {
    std::uint16_t group = static_cast<std::uint16_t>((ext[pos] << 8) | ext[pos + 1]);
    std::size_t size = (std::size_t{ext[pos + 2]} << 8) | ext[pos + 3];
    pos += 4;
    if (pos + size > length) return nullptr;
    if (group == 0x001d && size == 32) return ext + pos;
    pos += size;
  }
  return nullptr;
}

bool x25519(const std::array<std::uint8_t, 32>& own, const std::uint8_t* peer_public, std::uint8_t* shared) {
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, 32);
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::size_t length = 32;
  bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
            EVP_PKEY_derive(ctx, shared, &length) > 0 && length == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(mine);
  return ok;
}

bool hkdf(const std::uint8_t* salt, std::size_t salt_length, const std::uint8_t* ikm, std::uint8_t* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t length = 32;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, static_cast<int>(salt_length)) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm, 32) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("REALITY"), 7) > 0 &&
            EVP_PKEY_derive(ctx, out, &length) > 0;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

std::optional<OpenedToken> open_reality_token(const ServerOptions& options, const Bytes& raw_hello,
                                              const std::uint8_t* client_random, const std::uint8_t* session_id,
                                              std::size_t session_id_length, const std::uint8_t* key_share_ext,
                                              std::size_t key_share_length, std::string& why) {
  if (session_id_length != 32) { why = "session id is not 32 bytes"; return std::nullopt; }
  // The message as the client sealed it: header(4) version(2) random(32) len(1) sid(32).
  if (raw_hello.size() < 71 || raw_hello[0] != 1 || raw_hello[38] != 32 ||
      std::memcmp(raw_hello.data() + 39, session_id, 32) != 0) {
    why = "ClientHello layout";
    return std::nullopt;
  }
  const std::uint8_t* share = find_x25519_share(key_share_ext, key_share_length);
  if (!share) { why = "no X25519 key share"; return std::nullopt; }
  std::uint8_t shared[32];
  OpenedToken token;
  if (!x25519(options.private_key, share, shared)) { why = "X25519 failed"; return std::nullopt; }
  // Salt is the first 20 bytes of the client random; its last 12 bytes become the GCM nonce below.
  bool derived = hkdf(client_random, 20, shared, token.auth_key.data());
  OPENSSL_cleanse(shared, sizeof shared);
  if (!derived) { why = "HKDF failed"; return std::nullopt; }

  Bytes aad = raw_hello;
  // The copy has its session id zeroed because the client sealed the token over the hello with
  // zeros there; the whole message is the AAD.
  std::memset(aad.data() + 39, 0, 32);
  std::uint8_t plain[16];
  int length = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool opened = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, token.auth_key.data(), client_random + 20) > 0 &&
                EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) > 0 &&
                EVP_DecryptUpdate(ctx, plain, &length, session_id, 16) > 0 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(session_id + 16)) > 0 &&
                EVP_DecryptFinal_ex(ctx, plain + length, &length) > 0;
  EVP_CIPHER_CTX_free(ctx);
  if (!opened) { why = "token does not open"; return std::nullopt; }
  // Plaintext layout: bytes 0..2 client version, byte 3 reserved (must be 0), bytes 4..7
  // big-endian Unix seconds, bytes 8..15 short id.
  std::memcpy(token.client_version.data(), plain, 3);
  token.seconds = (std::uint32_t{plain[4]} << 24) | (std::uint32_t{plain[5]} << 16) | (std::uint32_t{plain[6]} << 8) | plain[7];
  std::memcpy(token.short_id.data(), plain + 8, 8);
  if (plain[3] != 0) { why = "token reserved byte"; return std::nullopt; }
  // Both directions count. With max_time_skew 60, a token 90 seconds old gives skew 90 and is
  // refused, as is one 90 seconds ahead.
  std::int64_t skew = static_cast<std::int64_t>(std::time(nullptr)) - token.seconds;
  if (skew > options.max_time_skew || -skew > options.max_time_skew) { why = "token time"; return std::nullopt; }
  bool known = false;
  // All 8 bytes are compared; main zero-pads shorter --short-id values, so the token must carry
  // the same trailing zeros.
  for (const auto& id : options.short_ids) known |= id == token.short_id;
  if (!known) { why = "unknown short id"; return std::nullopt; }
  return token;
}

bool make_reality_certificate(const std::array<std::uint8_t, 32>& auth_key, const std::string& name, X509** out_cert,
                              EVP_PKEY** out_key) {
  EVP_PKEY* key = nullptr;
  // A fresh Ed25519 key per call; on success the caller owns both the returned certificate and the
  // key.
  EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!gen || EVP_PKEY_keygen_init(gen) <= 0 || EVP_PKEY_keygen(gen, &key) <= 0) {
    EVP_PKEY_CTX_free(gen);
    return false;
  }
  EVP_PKEY_CTX_free(gen);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  // Ed25519 signing in OpenSSL takes no separate digest, hence nullptr.
  X509_sign(cert, key, nullptr);

  // The signature value is the last 64 bytes of an Ed25519 certificate's DER;
  // replace it with the HMAC and parse the result back.
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  X509_free(cert);
  std::uint8_t raw[32];
  std::size_t raw_length = 32;
  EVP_PKEY_get_raw_public_key(key, raw, &raw_length);
  unsigned int mac_length = 0;
  // HMAC-SHA512 yields exactly 64 bytes, filling the signature slot in place, so the DER length
  // and structure stay unchanged.
  HMAC(EVP_sha512(), auth_key.data(), 32, raw, 32, der + length - 64, &mac_length);
  const unsigned char* cursor = der;
  // Re-parsing makes the returned X509 carry the replaced signature; `der` is freed only after
  // parsing.
  cert = d2i_X509(nullptr, &cursor, length);
  OPENSSL_free(der);
  if (!cert) {
    EVP_PKEY_free(key);
    return false;
  }
  *out_cert = cert;
  *out_key = key;
  return true;
}

}  // namespace reality_peer

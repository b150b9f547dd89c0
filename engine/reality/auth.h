#pragma once
// REALITY authentication primitives: the key shared with the server through
// X25519, the sealed legacy session id, and the certificate check (the server
// proves the key by signing its own Ed25519 key with HMAC-SHA512 under it).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "contract/socket_protector.h"
#include "kit/expected.h"
#include "reality/config.h"
#include "reality/error.h"
#include "reality/secret_bytes.h"

namespace qc::reality {

using ClientRandom = std::array<std::uint8_t, 32>;
using SessionId = std::array<std::uint8_t, 32>;

// The X25519 public key of a 32-byte secret.
std::optional<std::array<std::uint8_t, 32>> x25519_public_key(const SecretBytes<32>& secret);

// X25519 with the server key, then HKDF-SHA256(salt = random[0..20), info
// "REALITY"). Fails with "invalid REALITY shared secret" for an all-zero
// shared secret (a small-order server key).
Expected<AuthKey, std::string> derive_auth_key(const SecretBytes<32>& ephemeral_secret,
                                               std::span<const std::uint8_t, 32> server_public_key,
                                               const ClientRandom& client_random);

// AES-256-GCM over version, 0, seconds (BE), short id; nonce random[20..32);
// the additional data is the ClientHello as it stands (session id still zero).
Expected<SessionId, RealityError> seal_session_id(const AuthKey& key, const ClientRandom& client_random,
                                                  std::span<const std::uint8_t, 3> client_version,
                                                  std::uint32_t seconds, std::span<const std::uint8_t, 8> short_id,
                                                  std::span<const std::uint8_t> client_hello);

// The finalizer's work on the encoded ClientHello handshake message: checks the
// layout (type 1, session id of 32 zero bytes at offset 39), reads the clock
// and writes the sealed session id in place. `now_seconds` is the wall clock
// in whole seconds since the epoch (negative: before it).
Expected<void, std::string> seal_client_hello(std::span<std::uint8_t> client_hello, const AuthKey& key,
                                              const ClientRandom& client_random,
                                              std::span<const std::uint8_t, 8> short_id,
                                              std::span<const std::uint8_t, 3> client_version,
                                              std::int64_t now_seconds);
std::int64_t wall_clock_seconds() noexcept;

struct CertificateParts {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> signature{};
};

// The Ed25519 key and the 64-byte signature value of a DER certificate, or
// nothing when it is not such a certificate.
std::optional<CertificateParts> reality_certificate_parts(std::span<const std::uint8_t> der);

// HMAC-SHA512(key, public key) equals the signature value (constant time).
bool reality_signature_matches(const AuthKey& key, const CertificateParts& parts);

// No protector: nothing to do. Otherwise a refusal is "platform socket
// protection failed".
Expected<void, RealityError> protect_socket(int fd, const contract::SharedSocketProtector& protector);

}  // namespace qc::reality

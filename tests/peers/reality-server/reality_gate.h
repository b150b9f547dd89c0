#pragma once
// The server half of REALITY: recover the client's X25519 share and session
// id from the ClientHello, derive the shared key, open the sealed token, and
// build the per-connection Ed25519 certificate that proves the key.

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "server_options.h"
#include "wire_util.h"

namespace reality_peer {

struct OpenedToken {
  std::array<std::uint8_t, 32> auth_key{};
  std::array<std::uint8_t, 3> client_version{};
  std::uint32_t seconds = 0;
  std::array<std::uint8_t, 8> short_id{};
};

// `raw_hello` is the ClientHello handshake message as received (4-byte header
// included). Returns the opened token when authentication succeeds; `why` tells
// what failed otherwise.
std::optional<OpenedToken> open_reality_token(const ServerOptions& options, const Bytes& raw_hello,
                                              const std::uint8_t* client_random, const std::uint8_t* session_id,
                                              std::size_t session_id_length, const std::uint8_t* key_share_ext,
                                              std::size_t key_share_length, std::string& why);

// A fresh Ed25519 key and a self-signed certificate for `name` whose signature
// value is HMAC-SHA512(auth key, Ed25519 public key). Caller owns both.
bool make_reality_certificate(const std::array<std::uint8_t, 32>& auth_key, const std::string& name, X509** cert,
                              EVP_PKEY** key);

// The X25519 public key of the server's private key.
std::array<std::uint8_t, 32> x25519_public(const std::array<std::uint8_t, 32>& private_key);

}  // namespace reality_peer

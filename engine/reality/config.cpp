/*
 * Turns the text REALITY settings into a RealityClientConfig. create decodes the key through
 * decode_base64url_unpadded, refuses a key whose bytes are all zero, then parses the short id two
 * hex digits per byte into the zero-filled eight-byte array, and each failure returns the matching
 * error kind. The stream operator shows placeholders for the key and short id and prints only the
 * version in clear.
 */
#include "reality/config.h"

#include <openssl/crypto.h>

#include <ostream>
#include <vector>

namespace qc::reality {
namespace {

// '+', '/', '=' and any other character give -1, so text in the standard alphabet and padded text
// both fail.
int base64url_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool decode_base64url_unpadded(std::string_view text, std::array<std::uint8_t, 32>& out) {
  // 32 bytes are 43 characters: 42 full sextets and one carrying 2 bits.
  if (text.size() != 43) return false;
  std::uint32_t accumulator = 0;
  int bits = 0;
  std::size_t written = 0;
  for (char c : text) {
    int value = base64url_value(c);
    // On failure out may already hold some decoded bytes.
    if (value < 0) return false;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // Every four characters yield three bytes, so 43 characters carry 258 bits: 256 are written
    // and 2 stay in the low bits. Bits pushed past the top of the 32-bit accumulator are never
    // read.
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<std::uint8_t>(accumulator >> bits);
    }
  }
  // Leftover low bits must be zero (a canonical encoding).
  return written == 32 && (accumulator & ((1u << bits) - 1)) == 0;
}

Expected<RealityClientConfig, RealityError> RealityClientConfig::create(std::string_view server_public_key,
                                                                        std::string_view short_id) {
  RealityClientConfig config;
  if (!decode_base64url_unpadded(server_public_key, config.server_public_key))
    return unexpected(RealityError(RealityErrorKind::InvalidServerPublicKey));
  std::uint8_t any = 0;
  for (std::uint8_t b : config.server_public_key) any |= b;  // constant time
  if (any == 0) return unexpected(RealityError(RealityErrorKind::InvalidServerPublicKey));

  // An empty id is accepted and leaves all eight bytes zero, and "0a" sets only byte 0.
  if (short_id.size() > 16 || short_id.size() % 2 != 0)
    return unexpected(RealityError(RealityErrorKind::InvalidShortId));
  for (std::size_t i = 0; i < short_id.size(); i += 2) {
    int hi = hex_value(short_id[i]);
    int lo = hex_value(short_id[i + 1]);
    if (hi < 0 || lo < 0) return unexpected(RealityError(RealityErrorKind::InvalidShortId));
    config.short_id[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return config;
}

std::ostream& operator<<(std::ostream& out, const RealityClientConfig& config) {
  // int() prints the version bytes as numbers.
  return out << "RealityClientConfig { server_public_key: \"[REDACTED]\", short_id: \"[REDACTED]\", client_version: ["
             << int(config.client_version[0]) << ", " << int(config.client_version[1]) << ", "
             << int(config.client_version[2]) << "] }";
}

}  // namespace qc::reality

#pragma once
// Salamander obfuscation: each datagram is a fresh 8-byte salt followed by the
// payload XORed with BLAKE2b-256(key || salt), the digest repeating.

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/secret_string.h"
#include "hysteria2/wire_error.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

inline constexpr std::size_t kSalamanderSaltBytes = 8;
using SalamanderSalt = std::array<std::uint8_t, kSalamanderSaltBytes>;
using SalamanderBlock = std::array<std::uint8_t, 32>;

SalamanderBlock salamander_hash(std::span<const std::uint8_t> key, const SalamanderSalt& salt) noexcept;

class SalamanderKey {
 public:
  // The bytes of the obfuscation password, unchanged (validated by the configuration).
  explicit SalamanderKey(core::SecretString key) : key_(std::move(key)) {}

  Expected<std::vector<std::uint8_t>, Hysteria2WireError> obfuscate(std::span<const std::uint8_t> payload) const;
  std::vector<std::uint8_t> obfuscate_with_salt(std::span<const std::uint8_t> payload,
                                                const SalamanderSalt& salt) const;
  // Writes salt + XORed payload into out (payload.size() + 8 bytes).
  void obfuscate_into(std::span<const std::uint8_t> payload, const SalamanderSalt& salt, std::uint8_t* out) const;
  Expected<std::vector<std::uint8_t>, Hysteria2WireError> deobfuscate(std::span<const std::uint8_t> datagram) const;

  SalamanderBlock keystream(const SalamanderSalt& salt) const noexcept;
  // Always "SalamanderKey([REDACTED])".
  std::string debug_string() const { return "SalamanderKey([REDACTED])"; }

 private:
  std::span<const std::uint8_t> bytes() const noexcept {
    auto text = key_.expose();
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  core::SecretString key_;
};

std::ostream& operator<<(std::ostream& out, const SalamanderKey& key);

// XORs data in place with the repeating 32-byte block.
void salamander_xor(std::span<std::uint8_t> data, const SalamanderBlock& block) noexcept;

}  // namespace qc::hysteria2

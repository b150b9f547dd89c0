#include "hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>

#include "hysteria2/entropy.h"

namespace qc::hysteria2 {

SalamanderBlock salamander_hash(std::span<const std::uint8_t> key, const SalamanderSalt& salt) noexcept {
  // Picks libsodium's fastest BLAKE2b once; hashing works without it too.
  [[maybe_unused]] static const int initialised = sodium_init();
  SalamanderBlock block{};
  crypto_generichash_state state;
  // Unkeyed hash (null key, length 0) with a 32-byte output. The password enters as data, followed
  // by the salt.
  crypto_generichash_init(&state, nullptr, 0, block.size());
  crypto_generichash_update(&state, key.data(), key.size());
  crypto_generichash_update(&state, salt.data(), salt.size());
  crypto_generichash_final(&state, block.data(), block.size());
  // Wipes the hash state, which held key-derived material, before returning.
  sodium_memzero(&state, sizeof state);
  return block;
}

void salamander_xor(std::span<std::uint8_t> data, const SalamanderBlock& block) noexcept {
  std::size_t i = 0;
  const std::size_t n = data.size();
  std::uint8_t* p = data.data();
  // XORs whole 32-byte chunks first, then the tail loop restarts the block at index 0. For 70
  // bytes: two full chunks, then bytes 64..69 take block[0..5].
  for (; i + 32 <= n; i += 32) {
    for (std::size_t k = 0; k < 32; ++k) p[i + k] ^= block[k];
  }
  for (std::size_t k = 0; i < n; ++i, ++k) p[i] ^= block[k];
}

SalamanderBlock SalamanderKey::keystream(const SalamanderSalt& salt) const noexcept {
  return salamander_hash(bytes(), salt);
}

void SalamanderKey::obfuscate_into(std::span<const std::uint8_t> payload, const SalamanderSalt& salt,
                                   std::uint8_t* out) const {
  std::memcpy(out, salt.data(), salt.size());
  // Skips memcpy for an empty payload, so out then holds just the salt.
  if (!payload.empty()) std::memcpy(out + salt.size(), payload.data(), payload.size());
  salamander_xor({out + salt.size(), payload.size()}, keystream(salt));
}

std::vector<std::uint8_t> SalamanderKey::obfuscate_with_salt(std::span<const std::uint8_t> payload,
                                                             const SalamanderSalt& salt) const {
  std::vector<std::uint8_t> out(payload.size() + kSalamanderSaltBytes);
  obfuscate_into(payload, salt, out.data());
  return out;
}

Expected<std::vector<std::uint8_t>, Hysteria2WireError> SalamanderKey::obfuscate(
    std::span<const std::uint8_t> payload) const {
  SalamanderSalt salt;
  if (!fill_secure_random(salt)) return unexpected(Hysteria2WireError::RandomnessUnavailable);
  return obfuscate_with_salt(payload, salt);
}

Expected<std::vector<std::uint8_t>, Hysteria2WireError> SalamanderKey::deobfuscate(
    std::span<const std::uint8_t> datagram) const {
  // Input shorter than a salt cannot be restored. Exactly 8 bytes yields an empty payload.
  if (datagram.size() < kSalamanderSaltBytes) return unexpected(Hysteria2WireError::Truncated);
  SalamanderSalt salt;
  std::memcpy(salt.data(), datagram.data(), salt.size());
  std::vector<std::uint8_t> out(datagram.begin() + kSalamanderSaltBytes, datagram.end());
  salamander_xor(out, keystream(salt));
  return out;
}

std::ostream& operator<<(std::ostream& out, const SalamanderKey& key) { return out << key.debug_string(); }

}  // namespace qc::hysteria2

#pragma once
// ML-KEM-768 (FIPS 203): key generation from the seed (d, z), encapsulation and
// decapsulation. Secrets are handled in constant time and wiped after use.

#include <cstddef>
#include <cstdint>

namespace qc::tls::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

// ML-KEM.KeyGen_internal(d, z).
void keygen_from_seed(const uint8_t d[kSeedSize], const uint8_t z[kSeedSize],
                      uint8_t ek[kEncapsulationKeySize], uint8_t dk[kDecapsulationKeySize]);

// ML-KEM.Encaps_internal(ek, m). False when ek fails the modulus check.
bool encapsulate_deterministic(const uint8_t ek[kEncapsulationKeySize], const uint8_t m[32],
                               uint8_t ct[kCiphertextSize], uint8_t shared[kSharedSecretSize]);

// ML-KEM.Decaps(dk, c) with implicit rejection. False only when dk is malformed
// (its embedded hash of ek does not match), which never happens for our own keys.
bool decapsulate(const uint8_t dk[kDecapsulationKeySize], const uint8_t ct[kCiphertextSize],
                 uint8_t shared[kSharedSecretSize]);

// Check FIPS 203 asks of an encapsulation key: every coefficient below q.
bool encapsulation_key_valid(const uint8_t ek[kEncapsulationKeySize]);

}  // namespace qc::tls::mlkem768

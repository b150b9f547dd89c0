#pragma once
// The ClientHello plan that makes the hello look like Chrome 133's: its lists,
// GREASE values and extensions, ALPS, a GREASE encrypted_client_hello and a
// per-connection shuffled extension order.

#include <array>
#include <cstdint>
#include <functional>

#include "kit/expected.h"
#include "tls/client_hello_plan.h"
#include "tls/error.h"

namespace qc::tls {

// Fills the buffer with random bytes (at most 256 per call); false on failure.
// Tests pass a fixed source; the default reads the operating system's entropy.
using RandomSource = std::function<bool(uint8_t* out, size_t n)>;

// The X25519 key shares of the plan (X25519 and the classical half of
// X25519MLKEM768) are made from `x25519_secret`.
Expected<ClientHelloPlan, TlsError> chrome_133_client_hello_plan(const std::array<uint8_t, 32>& x25519_secret,
                                                                 const RandomSource& random = {});

// The 16 extension types before the shuffle.
extern const std::array<uint16_t, 16> kChrome133ExtensionOrder;

}  // namespace qc::tls

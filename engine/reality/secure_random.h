#pragma once
// The operating system's entropy source, asked for at most 256 bytes per
// request (getrandom's guarantee of a full answer for small requests).

#include <cstdint>
#include <span>

namespace qc::reality {

// Fills `out` completely or returns false. Requests are 256 bytes at most,
// the remainder last.
bool fill_secure_random(std::span<std::uint8_t> out) noexcept;

// A replaceable source for tests that need an entropy failure; the default is
// fill_secure_random.
using RandomSource = bool (*)(std::span<std::uint8_t>) noexcept;

}  // namespace qc::reality

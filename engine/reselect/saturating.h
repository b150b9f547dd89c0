#pragma once
// Millisecond arithmetic on a pool's clock: subtraction stops at 0, addition
// at the u64 maximum, and durations compared with measured times are capped
// to u32 first.

#include <cstdint>
#include <limits>
#include <vector>

namespace qc::reselect {

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::uint32_t cap_u32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(v);
}

// Upper-middle median of a copy; 0 for an empty list.
std::uint32_t median(std::vector<std::uint32_t> times);

}  // namespace qc::reselect

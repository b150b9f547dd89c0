#pragma once
// CRC-32C (Castagnoli) and the masked form the domain maps carry.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qc::rulepack {

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept;

// Rotated right by 15 bits plus 0xA282EAD8, as the map trailer stores it.
std::uint32_t masked_crc32c(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace qc::rulepack

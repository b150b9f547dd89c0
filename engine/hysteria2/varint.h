#pragma once
// QUIC variable-length integers (RFC 9000 section 16).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hysteria2/wire_error.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

struct DecodedVarint {
  std::uint64_t value;
  std::size_t length;
};

// Bytes of the shortest encoding (1, 2, 4 or 8); 0 when the value is too large.
std::size_t varint_size(std::uint64_t value) noexcept;
// Appends the shortest encoding; VarintTooLarge appends nothing.
Expected<void, Hysteria2WireError> encode_varint(std::uint64_t value, std::vector<std::uint8_t>& out);
// Writes into `out` (which must hold varint_size bytes); returns the bytes written.
std::size_t write_varint(std::uint64_t value, std::uint8_t* out) noexcept;
std::optional<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes) noexcept;
// Decodes at `cursor` (at most bytes.size()); success advances it.
std::optional<std::uint64_t> decode_varint_at(std::span<const std::uint8_t> bytes, std::size_t& cursor) noexcept;


}  // namespace qc::hysteria2

/*
 * Encodes and decodes QUIC variable-length integers, whose first byte's top two bits give the
 * length as 1, 2, 4 or 8 bytes. varint_size chooses the shortest form, write_varint and
 * encode_varint emit it, and decode_varint reads the length from those bits.
 */
#include "hysteria2/varint.h"

namespace qc::hysteria2 {

std::size_t varint_size(std::uint64_t value) noexcept {
  // Example: 63 takes 1 byte, 64 takes 2, 16384 takes 4.
  if (value < 64) return 1;
  if (value < 16384) return 2;
  if (value < (std::uint64_t{1} << 30)) return 4;
  if (value <= kVarintMax) return 8;
  return 0;
}

std::size_t write_varint(std::uint64_t value, std::uint8_t* out) noexcept {
  std::size_t size = varint_size(value);
  static constexpr std::uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
  for (std::size_t i = 0; i < size; ++i) {
    // varint_size leaves the top two bits clear, so the length code can be ORed in below.
    out[size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  if (size) out[0] |= kPrefix[size];
  return size;
}

Expected<void, Hysteria2WireError> encode_varint(std::uint64_t value, std::vector<std::uint8_t>& out) {
  std::size_t size = varint_size(value);
  if (size == 0) return unexpected(Hysteria2WireError::VarintTooLarge);
  std::uint8_t buffer[8];
  write_varint(value, buffer);
  out.insert(out.end(), buffer, buffer + size);
  return {};
}

std::optional<DecodedVarint> decode_varint(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  // Example: bytes 0x41 0x2C give code 1, length 2, value (1 << 8) | 0x2C = 300.
  std::size_t length = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < length) return std::nullopt;
  std::uint64_t value = bytes[0] & 0x3F;
  // Longer-than-needed encodings are accepted, so varint_size of the result may be smaller than
  // length.
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  return DecodedVarint{value, length};
}

std::optional<std::uint64_t> decode_varint_at(std::span<const std::uint8_t> bytes, std::size_t& cursor) noexcept {
  // A cursor equal to the size yields an empty span and so nothing; on failure the cursor is left
  // unchanged.
  if (cursor > bytes.size()) return std::nullopt;
  auto decoded = decode_varint(bytes.subspan(cursor));
  if (!decoded) return std::nullopt;
  cursor += decoded->length;
  return decoded->value;
}

}  // namespace qc::hysteria2

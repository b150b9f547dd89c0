#pragma once
// Big-endian (network order) integers in byte buffers, for every wire format
// the engine reads or writes. The caller has checked that the bytes are
// there: each function touches exactly its width from the pointer on.

#include <cstddef>
#include <cstdint>

namespace qc::kit {

namespace detail {
template <class T, std::size_t Bytes = sizeof(T)>
constexpr T load_be(const std::uint8_t* bytes) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < Bytes; ++i) value = static_cast<T>(value << 8 | bytes[i]);
  return value;
}
template <class T, std::size_t Bytes = sizeof(T)>
constexpr void store_be(std::uint8_t* bytes, T value) noexcept {
  for (std::size_t i = Bytes; i-- > 0; value = static_cast<T>(value >> 8)) bytes[i] = static_cast<std::uint8_t>(value);
}
}  // namespace detail

constexpr std::uint16_t load_be16(const std::uint8_t* bytes) noexcept { return detail::load_be<std::uint16_t>(bytes); }
// TLS handshake and certificate lengths are three bytes wide.
constexpr std::uint32_t load_be24(const std::uint8_t* bytes) noexcept { return detail::load_be<std::uint32_t, 3>(bytes); }
constexpr std::uint32_t load_be32(const std::uint8_t* bytes) noexcept { return detail::load_be<std::uint32_t>(bytes); }
constexpr std::uint64_t load_be64(const std::uint8_t* bytes) noexcept { return detail::load_be<std::uint64_t>(bytes); }

constexpr void store_be16(std::uint8_t* bytes, std::uint16_t value) noexcept { detail::store_be(bytes, value); }
// The low three bytes of `value`; the caller has checked it fits.
constexpr void store_be24(std::uint8_t* bytes, std::uint32_t value) noexcept {
  detail::store_be<std::uint32_t, 3>(bytes, value);
}
constexpr void store_be32(std::uint8_t* bytes, std::uint32_t value) noexcept { detail::store_be(bytes, value); }
constexpr void store_be64(std::uint8_t* bytes, std::uint64_t value) noexcept { detail::store_be(bytes, value); }

}  // namespace qc::kit

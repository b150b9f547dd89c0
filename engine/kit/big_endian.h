#pragma once
// Big-endian (network order) integers in byte buffers, for every wire format
// the engine reads or writes. The caller has checked that the bytes are
// there: each function touches exactly its width from the pointer on.

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qc::kit {

namespace detail {
// Unrolled at compile time (a loop here stays a byte loop in GCC at -O2), so
// each width compiles to one load or store and a byte swap.
template <class T, std::size_t Bytes, std::size_t... I>
constexpr T load_be_unrolled(const std::uint8_t* bytes, std::index_sequence<I...>) noexcept {
  return static_cast<T>(((static_cast<T>(bytes[I]) << (8 * (Bytes - 1 - I))) | ...));
}
template <class T, std::size_t Bytes, std::size_t... I>
constexpr void store_be_unrolled(std::uint8_t* bytes, T value, std::index_sequence<I...>) noexcept {
  ((bytes[I] = static_cast<std::uint8_t>(value >> (8 * (Bytes - 1 - I)))), ...);
}
template <class T, std::size_t Bytes = sizeof(T)>
constexpr T load_be(const std::uint8_t* bytes) noexcept {
  return load_be_unrolled<T, Bytes>(bytes, std::make_index_sequence<Bytes>{});
}
template <class T, std::size_t Bytes = sizeof(T)>
constexpr void store_be(std::uint8_t* bytes, T value) noexcept {
  store_be_unrolled<T, Bytes>(bytes, value, std::make_index_sequence<Bytes>{});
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

/*
 * Holds N secret bytes in a fixed array and overwrites them with OPENSSL_cleanse when the object
 * is destroyed.
 */
#pragma once
// Fixed-size secret key material that is wiped when it goes away.

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qc::reality {

template <std::size_t N>
class SecretBytes {
 public:
  // Default construction leaves all bytes zero.
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  // Each copy is wiped when it is destroyed. Because the copy operations are declared and no move
  // ones are, a move also copies.
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  static constexpr std::size_t size() noexcept { return N; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using AuthKey = SecretBytes<32>;

}  // namespace qc::reality

#pragma once
// The 16-byte VLESS user id. It identifies the account to the server, so it is
// never printed: every text form is "UserId([REDACTED])".

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>

#include "kit/expected.h"
#include "vless/wire_error.h"

namespace qc::vless {

class UserId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  UserId() = default;
  explicit UserId(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // Accepts the four usual UUID text forms: 32 hex digits, 8-4-4-4-12,
  // "{8-4-4-4-12}" and "urn:uuid:8-4-4-4-12"; hex digits in either case.
  static Expected<UserId, VlessWireError> parse(std::string_view text);

  const Bytes& bytes() const noexcept { return bytes_; }
  std::span<const std::uint8_t, 16> span() const noexcept { return bytes_; }

  bool operator==(const UserId&) const = default;

 private:
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& out, const UserId& id);

}  // namespace qc::vless

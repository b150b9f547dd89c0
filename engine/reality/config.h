#pragma once
// The validated REALITY settings of one server. Its text form never shows the
// key or the short id.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "kit/expected.h"
#include "reality/error.h"

namespace qc::reality {

struct RealityClientConfig {
  std::array<std::uint8_t, 32> server_public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::array<std::uint8_t, 3> client_version{26, 3, 27};

  // The key is unpadded base64url of exactly 32 non-zero bytes; the short id at
  // most 16 hex digits of even count. Client version 26.3.27.
  static Expected<RealityClientConfig, RealityError> create(std::string_view server_public_key,
                                                            std::string_view short_id);
};

std::ostream& operator<<(std::ostream& out, const RealityClientConfig& config);

// Unpadded base64url (RFC 4648 section 5); the last character's unused bits
// must be zero. Exposed for the tests.
bool decode_base64url_unpadded(std::string_view text, std::array<std::uint8_t, 32>& out);

}  // namespace qc::reality

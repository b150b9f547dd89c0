/*
 * Maps each Hysteria2WireError to a fixed English message for logs and error reports, indexed by
 * the enum's numeric value.
 */
#include "hysteria2/wire_error.h"

#include <array>

namespace qc::hysteria2 {

namespace {
// Entries must follow the enum's order; too many initialisers fail to compile, and too few leave
// empty texts.
constexpr std::array<std::string_view, kWireErrorCount> kTexts = {
    "Hysteria2 authentication is invalid",
    "Hysteria2 obfuscation key is invalid",
    "secure randomness is unavailable",
    "message is truncated",
    "QUIC varint exceeds 62 bits",
    "padding exceeds the configured limit",
    "message exceeds the configured limit",
    "message contains invalid UTF-8",
    "TCP response status is invalid",
    "proxy address is invalid",
    "UDP fragment metadata is invalid",
    "QUIC datagram is too small for Hysteria2 metadata",
    "UDP packet requires more than 255 fragments",
    "UDP packet exceeds the reassembly limit",
    "UDP reassembly limits are invalid",
    "UDP reassembly capacity is exhausted",
    "UDP fragment conflicts with the current assembly",
};
}  // namespace

std::string_view to_text(Hysteria2WireError error) noexcept {
  auto index = static_cast<std::size_t>(error);
  // Values outside the table, such as an arbitrary byte cast to the enum, give an empty view.
  return index < kTexts.size() ? kTexts[index] : std::string_view{};
}

std::ostream& operator<<(std::ostream& out, Hysteria2WireError error) { return out << to_text(error); }

}  // namespace qc::hysteria2

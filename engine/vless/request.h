#pragma once
// VLESS request header (sent first on every proxied stream) and the parser of
// the response prefix the server sends before its first payload byte. Pure:
// no I/O, no clock, no randomness.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <variant>
#include <vector>

#include "contract/destination.h"
#include "kit/expected.h"
#include "vless/user_id.h"
#include "vless/wire_error.h"

namespace qc::vless {

inline constexpr std::uint8_t kVlessVersion = 0;
inline constexpr std::uint8_t kVlessCommandTcp = 1;
inline constexpr std::uint8_t kVlessCommandMux = 3;
inline constexpr std::uint8_t kVlessAddressIpv4 = 1;
inline constexpr std::uint8_t kVlessAddressDomain = 2;
inline constexpr std::uint8_t kVlessAddressIpv6 = 3;

// Protocol-buffer addons whose field 1 (flow) is "xtls-rprx-vision".
inline constexpr std::uint8_t kVisionAddons[18] = {0x0A, 0x10, 'x', 't', 'l', 's', '-', 'r', 'p',
                                                   'r',  'x',  '-', 'v', 'i', 's', 'i', 'o', 'n'};

struct TcpRequestHeader {
  UserId user_id;
  contract::Destination destination;

  // Addons are at most 255 bytes (their length travels in one byte); callers
  // pass none or the Vision addons.
  std::vector<std::uint8_t> encode_with_addons(std::span<const std::uint8_t> addons) const;
  std::vector<std::uint8_t> encode() const { return encode_with_addons({}); }
  std::vector<std::uint8_t> encode_vision() const { return encode_with_addons(kVisionAddons); }
};

struct MuxRequestHeader {
  UserId user_id;
  // Always 37 bytes: version, id, addons, command 3. Destinations travel in XUDP.
  std::vector<std::uint8_t> encode_vision() const;
};

// What the client keeps for a stream while it opens it.
struct RequestHeader {
  std::variant<TcpRequestHeader, MuxRequestHeader> form;

  static RequestHeader tcp(const UserId& id, contract::Destination destination) {
    return RequestHeader{TcpRequestHeader{id, std::move(destination)}};
  }
  static RequestHeader mux(const UserId& id) { return RequestHeader{MuxRequestHeader{id}}; }
  bool is_tcp() const noexcept { return form.index() == 0; }
  std::vector<std::uint8_t> encode_vision() const;
};

std::ostream& operator<<(std::ostream& out, const TcpRequestHeader& header);
std::ostream& operator<<(std::ostream& out, const MuxRequestHeader& header);

// One parse step over all response bytes received so far (from the first).
struct ResponsePrefix {
  struct NeedMore {
    std::size_t total;  // bytes needed in all, counted from the first response byte
  };
  struct Complete {
    std::span<const std::uint8_t> addons;
    std::span<const std::uint8_t> remaining;  // the first payload bytes, never lost
  };
  std::variant<NeedMore, Complete> step;

  bool complete() const noexcept { return step.index() == 1; }
};

Expected<ResponsePrefix, VlessWireError> decode_response_prefix(std::span<const std::uint8_t> bytes);

}  // namespace qc::vless

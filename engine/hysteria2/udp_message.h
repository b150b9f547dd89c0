#pragma once
// The UDP message carried in one QUIC datagram, and the splitting of one UDP
// payload into messages that each fit one datagram.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/destination.h"
#include "hysteria2/wire_error.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

inline constexpr std::size_t kUdpFixedHeaderBytes = 8;
inline constexpr std::size_t kMaxUdpAddressBytes = 65536;
inline constexpr std::size_t kMaxUdpFragments = 255;

// A view of one message; address and payload borrow from the datagram.
struct UdpMessage {
  std::uint32_t session_id = 0;
  std::uint16_t packet_id = 0;
  std::uint8_t fragment_id = 0;
  std::uint8_t fragment_count = 0;
  std::string_view address;
  std::span<const std::uint8_t> payload;

  Expected<std::vector<std::uint8_t>, Hysteria2WireError> encode() const;
  // Bytes encode() produces (header, address and payload).
  std::size_t encoded_size() const noexcept;
};

struct OwnedUdpFragment {
  std::uint32_t session_id = 0;
  std::uint16_t packet_id = 0;
  std::uint8_t fragment_id = 0;
  std::uint8_t fragment_count = 0;
  std::string address;
  std::vector<std::uint8_t> payload;

  UdpMessage view() const noexcept {
    return {session_id, packet_id, fragment_id, fragment_count, address, payload};
  }
};

// monostate: truncated.
using UdpMessageDecode = std::variant<std::monostate, UdpMessage, Hysteria2WireError>;
UdpMessageDecode decode_udp_message(std::span<const std::uint8_t> datagram) noexcept;

Expected<std::vector<OwnedUdpFragment>, Hysteria2WireError> fragment_udp_payload_for_address(
    std::uint32_t session_id, std::uint16_t packet_id, std::string_view address,
    std::span<const std::uint8_t> payload, std::size_t max_datagram_size);
Expected<std::vector<OwnedUdpFragment>, Hysteria2WireError> fragment_udp_payload(
    std::uint32_t session_id, std::uint16_t packet_id, const contract::Destination& destination,
    std::span<const std::uint8_t> payload, std::size_t max_datagram_size);

}  // namespace qc::hysteria2

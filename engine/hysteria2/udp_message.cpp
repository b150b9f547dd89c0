/*
 * Encodes, decodes and fragments the UDP message. Its layout is an 8-byte header (big-endian
 * 32-bit session id, 16-bit packet id, one fragment-id byte and one fragment-count byte), then a
 * varint address length, the address, and a payload running to the end of the datagram.
 * decode_udp_message returns views into the datagram, so the datagram must outlive the result.
 * fragment_udp_payload splits a payload into owned fragments that each fit max_datagram_size, and
 * view() turns each fragment back into a UdpMessage for encode.
 */
#include "kit/utf8.h"
#include "hysteria2/udp_message.h"

#include "hysteria2/varint.h"
#include "kit/big_endian.h"

namespace qc::hysteria2 {

std::size_t UdpMessage::encoded_size() const noexcept {
  return kUdpFixedHeaderBytes + varint_size(address.size()) + address.size() + payload.size();
}

Expected<std::vector<std::uint8_t>, Hysteria2WireError> UdpMessage::encode() const {
  // The id must be below the count, so a count of 0 is always rejected.
  if (fragment_id >= fragment_count) return unexpected(Hysteria2WireError::InvalidFragment);
  if (address.empty() || address.size() > kMaxUdpAddressBytes) return unexpected(Hysteria2WireError::InvalidAddress);
  std::vector<std::uint8_t> out;
  out.reserve(address.size() + payload.size() + 12);
  std::uint8_t header[16] = {0, 0, 0, 0, 0, 0, fragment_id, fragment_count};
  kit::store_be32(header, session_id);
  kit::store_be16(header + 4, packet_id);
  // The fixed 8 bytes are followed in the same buffer by the address-length varint, and only the
  // bytes actually written are copied out.
  std::size_t header_size = kUdpFixedHeaderBytes + write_varint(address.size(), header + kUdpFixedHeaderBytes);
  out.insert(out.end(), header, header + header_size);
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

UdpMessageDecode decode_udp_message(std::span<const std::uint8_t> datagram) noexcept {
  // A datagram shorter than the fixed header counts as truncated (monostate), not as an error.
  if (datagram.size() < kUdpFixedHeaderBytes) return std::monostate{};
  UdpMessage message;
  message.session_id = kit::load_be32(datagram.data());
  message.packet_id = kit::load_be16(datagram.data() + 4);
  message.fragment_id = datagram[6];
  message.fragment_count = datagram[7];
  // Fragment fields are checked before the address, so a bad pair is reported even if the rest is
  // truncated.
  if (message.fragment_id >= message.fragment_count) return Hysteria2WireError::InvalidFragment;
  std::size_t cursor = kUdpFixedHeaderBytes;
  auto address_length = decode_varint_at(datagram, cursor);
  if (!address_length) return std::monostate{};
  // An oversized length is an error, not truncation.
  if (*address_length > kMaxUdpAddressBytes) return Hysteria2WireError::MessageTooLarge;
  // Fewer remaining bytes than the declared address length counts as truncation.
  if (datagram.size() - cursor < *address_length) return std::monostate{};
  auto address = datagram.subspan(cursor, static_cast<std::size_t>(*address_length));
  if (!kit::is_utf8(address)) return Hysteria2WireError::InvalidUtf8;
  if (address.empty()) return Hysteria2WireError::InvalidAddress;
  message.address = std::string_view(reinterpret_cast<const char*>(address.data()), address.size());
  // The payload is everything after the address and may be empty.
  message.payload = datagram.subspan(cursor + address.size());
  return message;
}

Expected<std::vector<OwnedUdpFragment>, Hysteria2WireError> fragment_udp_payload_for_address(
    std::uint32_t session_id, std::uint16_t packet_id, std::string_view address,
    std::span<const std::uint8_t> payload, std::size_t max_datagram_size) {
  std::size_t address_varint = varint_size(address.size());
  // A varint_size of 0 means the length cannot be encoded.
  if (address_varint == 0) return unexpected(Hysteria2WireError::VarintTooLarge);
  std::size_t fixed = kUdpFixedHeaderBytes + address_varint + address.size();
  // Each fragment must carry at least one payload byte after the header and address.
  if (max_datagram_size <= fixed) return unexpected(Hysteria2WireError::DatagramTooSmall);
  std::size_t chunk = max_datagram_size - fixed;
  // Ceiling division: a 2500-byte payload with a 1000-byte chunk gives 3 fragments of 1000, 1000
  // and 500 bytes.
  std::size_t count = (payload.size() + chunk - 1) / chunk;
  // 255 is the largest count that fits the one-byte count field.
  if (count > kMaxUdpFragments) return unexpected(Hysteria2WireError::TooManyFragments);
  // An empty payload still becomes one fragment with an empty payload.
  if (count == 0) count = 1;
  std::vector<OwnedUdpFragment> fragments;
  fragments.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Clamping keeps begin and end inside the payload for the last, shorter chunk.
    std::size_t begin = std::min(i * chunk, payload.size());
    std::size_t end = std::min(begin + chunk, payload.size());
    OwnedUdpFragment fragment;
    fragment.session_id = session_id;
    fragment.packet_id = packet_id;
    fragment.fragment_id = static_cast<std::uint8_t>(i);
    fragment.fragment_count = static_cast<std::uint8_t>(count);
    fragment.address.assign(address);
    fragment.payload.assign(payload.begin() + begin, payload.begin() + end);
    fragments.push_back(std::move(fragment));
  }
  return fragments;
}

Expected<std::vector<OwnedUdpFragment>, Hysteria2WireError> fragment_udp_payload(
    std::uint32_t session_id, std::uint16_t packet_id, const contract::Destination& destination,
    std::span<const std::uint8_t> payload, std::size_t max_datagram_size) {
  // The destination's to_string text becomes the address carried in each fragment.
  return fragment_udp_payload_for_address(session_id, packet_id, destination.to_string(), payload,
                                          max_datagram_size);
}

}  // namespace qc::hysteria2

/*
 * Checks raw IP headers for consistent lengths and reads addresses from fixed header offsets.
 * new_checked picks the version from the top nibble, checks only lengths, and returns a view over
 * the caller's buffer that must not outlive it. It records the header length and the payload
 * length the header gives.
 */
#include "pktstack/packet.h"

#include <cstring>

#include "kit/big_endian.h"

namespace qc::pktstack {

const char* to_string(PacketParseError e) {
  switch (e) {
    case PacketParseError::Truncated: return "truncated packet";
    case PacketParseError::UnknownVersion: return "unknown IP version";
    case PacketParseError::BadHeaderLength: return "bad IP header length";
    case PacketParseError::BadTotalLength: return "bad IP total length";
  }
  return "malformed packet";
}

Expected<IpPacket, PacketParseError> IpPacket::new_checked(std::span<const uint8_t> b) {
  if (b.empty()) return unexpected(PacketParseError::Truncated);
  const uint8_t version = b[0] >> 4;
  if (version == 4) {
    if (b.size() < 20) return unexpected(PacketParseError::Truncated);
    // IHL counts 4-byte words: a first byte of 0x45 gives 20 bytes, 0x4f gives 60.
    const size_t hl = size_t(b[0] & 0x0f) * 4;
    if (hl < 20 || hl > b.size()) return unexpected(PacketParseError::BadHeaderLength);
    const size_t total = kit::load_be16(&b[2]);
    // Bytes past Total Length stay in the buffer but out of the payload: a 60-byte buffer with
    // Total Length 40 and a 20-byte header gives a 20-byte payload.
    if (total < hl || total > b.size()) return unexpected(PacketParseError::BadTotalLength);
    return IpPacket(b, true, hl, total - hl);
  }
  if (version == 6) {
    if (b.size() < 40) return unexpected(PacketParseError::Truncated);
    // Extension headers are not walked: the header length is always 40, so they count as payload.
    const size_t pl = kit::load_be16(&b[4]);
    // Payload Length is 16 bits, so adding 40 cannot overflow.
    if (pl + 40 > b.size()) return unexpected(PacketParseError::BadTotalLength);
    return IpPacket(b, false, 40, pl);
  }
  return unexpected(PacketParseError::UnknownVersion);
}

namespace {
// The address at byte `v4_at` (IPv4) or `v6_at` (IPv6) of the header.
boost::asio::ip::address address_at(std::span<const uint8_t> b, bool v4, size_t v4_at, size_t v6_at) {
  if (v4) {
    boost::asio::ip::address_v4::bytes_type a;
    std::memcpy(a.data(), &b[v4_at], 4);
    return boost::asio::ip::address_v4(a);
  }
  boost::asio::ip::address_v6::bytes_type a;
  std::memcpy(a.data(), &b[v6_at], 16);
  return boost::asio::ip::address_v6(a);
}
}  // namespace

boost::asio::ip::address IpPacket::src_addr() const { return address_at(bytes_, v4_, 12, 8); }
boost::asio::ip::address IpPacket::dst_addr() const { return address_at(bytes_, v4_, 16, 24); }

}  // namespace qc::pktstack

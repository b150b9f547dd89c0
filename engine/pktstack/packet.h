#pragma once
// Read-only view of one raw IP packet, accepted only after its header checks out.

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "kit/expected.h"

namespace qc::pktstack {

// An IP protocol number.
struct IpProtocol {
  uint8_t number = 0;
  static constexpr uint8_t kHopByHop = 0, kIcmp = 1, kIgmp = 2, kTcp = 6, kUdp = 17, kIpv6Route = 43,
                           kIpv6Frag = 44, kEsp = 50, kAh = 51, kIcmpv6 = 58, kIpv6NoNxt = 59, kIpv6Opts = 60;
  friend bool operator==(const IpProtocol&, const IpProtocol&) = default;
};

enum class PacketParseError : uint8_t { Truncated, UnknownVersion, BadHeaderLength, BadTotalLength };
const char* to_string(PacketParseError e);

class IpPacket {
 public:
  // Accepts the buffer when its IP header is consistent: IPv4 at least 20 bytes, header
  // length within the buffer, Total Length from the header length up to the buffer;
  // IPv6 at least 40 bytes with Payload Length + 40 within the buffer.
  static Expected<IpPacket, PacketParseError> new_checked(std::span<const uint8_t> buffer);

  bool is_v4() const { return v4_; }
  boost::asio::ip::address src_addr() const;
  boost::asio::ip::address dst_addr() const;
  IpProtocol protocol() const { return {bytes_[v4_ ? 9 : 6]}; }
  // Header length and the payload up to the length the header gives.
  size_t header_len() const { return header_len_; }
  std::span<const uint8_t> payload() const { return bytes_.subspan(header_len_, payload_len_); }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  IpPacket(std::span<const uint8_t> b, bool v4, size_t hl, size_t pl) : bytes_(b), v4_(v4), header_len_(hl), payload_len_(pl) {}
  std::span<const uint8_t> bytes_;
  bool v4_;
  size_t header_len_;
  size_t payload_len_;
};

}  // namespace qc::pktstack

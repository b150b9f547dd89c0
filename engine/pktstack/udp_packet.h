#pragma once
// UDP datagrams straight from and into raw IP packets (UDP never enters the TCP/IP stack).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "kit/expected.h"
#include "pktstack/error.h"

namespace qc::pktstack {

// One datagram as the tunnel saw it: the client's source and the address it sent to.
struct UdpDatagram {
  std::vector<uint8_t> payload;
  boost::asio::ip::udp::endpoint source;
  boost::asio::ip::udp::endpoint destination;
};

// The datagram of a UDP packet, or nothing for a bad IP or UDP header. Bytes after the
// UDP Length are ignored; the checksum is not verified.
std::optional<UdpDatagram> parse_udp_packet(std::span<const uint8_t> packet);

// Builds one IPv4 (TTL 20, Don't Fragment, Identification 0) or IPv6 (Hop Limit 20)
// packet carrying `payload` from `source` to `destination`, with its UDP checksum.
// Fails with InvalidData "src or destination type unmatch" for mixed families and
// with Other for a payload too large for one packet.
Expected<std::vector<uint8_t>, StackError> build_udp_packet(std::span<const uint8_t> payload,
                                                            const boost::asio::ip::udp::endpoint& source,
                                                            const boost::asio::ip::udp::endpoint& destination);

}  // namespace qc::pktstack

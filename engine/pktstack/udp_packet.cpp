/*
 * Converts between raw IPv4/IPv6 packets and UDP datagrams without the TCP/IP stack. Parsing
 * relies on IpPacket's header check, then trusts the UDP Length within the IP payload. Building
 * writes the IP header, the UDP header and the payload, then computes the checksum over the
 * pseudo-header.
 */
#include "pktstack/udp_packet.h"

#include <cstring>

#include "kit/big_endian.h"
#include "netstack/checksum.h"
#include "netstack/wire.h"
#include "pktstack/address_convert.h"
#include "pktstack/packet.h"

namespace qc::pktstack {

std::optional<UdpDatagram> parse_udp_packet(std::span<const uint8_t> packet) {
  // new_checked rejects a bad IP header; payload() is the bytes after that header.
  auto ip = IpPacket::new_checked(packet);
  if (!ip) return std::nullopt;
  const auto p = ip->payload();
  if (p.size() < 8) return std::nullopt;
  const size_t len = kit::load_be16(&p[4]);
  // The length counts the 8-byte header; for example, length 11 in a 12-byte payload gives 3 data
  // bytes, and the last byte is ignored.
  if (len < 8 || len > p.size()) return std::nullopt;
  UdpDatagram d;
  d.source = {ip->src_addr(), kit::load_be16(&p[0])};
  d.destination = {ip->dst_addr(), kit::load_be16(&p[2])};
  d.payload.assign(p.begin() + 8, p.begin() + len);
  return d;
}

Expected<std::vector<uint8_t>, StackError> build_udp_packet(std::span<const uint8_t> payload,
                                                            const boost::asio::ip::udp::endpoint& source,
                                                            const boost::asio::ip::udp::endpoint& destination) {
  if (source.address().is_v4() != destination.address().is_v4())
    return unexpected(StackError::invalid_data("src or destination type unmatch"));
  const bool v4 = source.address().is_v4();
  const size_t iph = v4 ? 20 : 40;
  const size_t udp_len = 8 + payload.size();
  // An IPv4 total length also counts the 20-byte header, so IPv4 allows at most 65507 payload
  // bytes; for IPv6 only the UDP length must fit 16 bits.
  if (udp_len > 0xffff || (v4 && iph + udp_len > 0xffff))
    return unexpected(StackError::other("packet too large: " + std::to_string(payload.size()) +
                                        " bytes of UDP payload do not fit one IP packet"));
  const netstack::IpAddr src = to_netstack_ip(source.address()), dst = to_netstack_ip(destination.address());
  std::vector<uint8_t> out(iph + udp_len);
  // The last argument, 20, is the TTL or hop limit.
  netstack::write_ip_header(out.data(), src, dst, netstack::kProtoUdp, udp_len, 20);
  uint8_t* u = out.data() + iph;
  kit::store_be16(&u[0], source.port());
  kit::store_be16(&u[2], destination.port());
  kit::store_be16(&u[4], uint16_t(udp_len));
  // The checksum field must be zero while the sum is computed.
  u[6] = u[7] = 0;
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint64_t sum = netstack::pseudo_header_sum(src, dst, netstack::kProtoUdp, uint32_t(udp_len));
  uint16_t c = netstack::checksum_fold(netstack::checksum_add(sum, u, udp_len));
  // In ones' complement 0xffff is the same value as 0, so the checksum still verifies.
  if (c == 0) c = 0xffff;  // zero means "no checksum"
  std::memcpy(u + 6, &c, 2);
  return out;
}

}  // namespace qc::pktstack

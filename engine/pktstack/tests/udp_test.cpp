/*
 * Exercises build_udp_packet and parse_udp_packet together. The first test round-trips one payload
 * over IPv4 and IPv6 and checks the hop-limit fields and the checksum. The second edits the UDP
 * Length bytes of an IPv4 packet and checks mixed families and an oversized payload.
 */
#include <gtest/gtest.h>

#include "netstack/checksum.h"
#include "pktstack/udp_packet.h"

namespace qc::pktstack {
namespace {
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

TEST(UdpPacket, BuildsAndParsesBothFamilies) {
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  // Each pair runs the same checks: one IPv4 pair, one IPv6 pair, both from port 5353 to port 53.
  for (auto [a, b] : {std::pair{"10.0.0.1", "8.8.8.8"}, std::pair{"fd00::1", "2001:db8::53"}}) {
    const udp::endpoint src(make_address(a), 5353), dst(make_address(b), 53);
    auto pkt = build_udp_packet(payload, src, dst);
    ASSERT_TRUE(pkt);
    const bool v4 = src.address().is_v4();
    if (v4) {
      EXPECT_EQ((*pkt)[8], 20);           // TTL
      EXPECT_EQ((*pkt)[6] & 0x40, 0x40);  // Don't Fragment
    } else {
      EXPECT_EQ((*pkt)[7], 20);  // Hop Limit
    }
    // The UDP checksum verifies over the pseudo-header.
    const size_t iph = v4 ? 20 : 40;
    // The addresses are parsed again from text, so the pseudo-header sum is computed apart from
    // the builder.
    auto ip_src = *netstack::IpAddr::parse(a), ip_dst = *netstack::IpAddr::parse(b);
    uint64_t sum = netstack::pseudo_header_sum(ip_src, ip_dst, 17, uint32_t(pkt->size() - iph));
    // The sum covers the pseudo-header and the whole UDP segment, stored checksum included; the
    // test expects it to fold to 0 when the checksum is right.
    EXPECT_EQ(netstack::checksum_fold(netstack::checksum_add(sum, pkt->data() + iph, pkt->size() - iph)), 0);
    auto d = parse_udp_packet(*pkt);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, payload);
    EXPECT_EQ(d->source, src);
    EXPECT_EQ(d->destination, dst);
  }
}

TEST(UdpPacket, LengthEdgeCasesAndFamilyMismatch) {
  const udp::endpoint src(make_address("10.0.0.1"), 1), dst(make_address("10.0.0.2"), 2);
  // With a 3-byte payload the UDP Length is 11, stored big-endian at bytes 24–25 (a 20-byte IPv4
  // header plus offset 4).
  auto pkt = *build_udp_packet(std::vector<uint8_t>{9, 9, 9}, src, dst);
  // UDP Length 8: empty payload.
  auto empty = pkt;
  empty[24] = 0;
  empty[25] = 8;
  ASSERT_TRUE(parse_udp_packet(empty));
  EXPECT_TRUE(parse_udp_packet(empty)->payload.empty());
  // UDP Length beyond the IP payload: discarded.
  auto over = pkt;
  // A length of 40 is more than the 11 UDP bytes present.
  over[25] = 40;
  EXPECT_FALSE(parse_udp_packet(over));
  // Shorter UDP Length than the IP payload: only that much payload.
  auto under = pkt;
  // 9 is 8 header bytes plus 1 payload byte.
  under[25] = 9;
  EXPECT_EQ(parse_udp_packet(under)->payload.size(), 1u);
  auto mixed = build_udp_packet(std::vector<uint8_t>{1}, src, udp::endpoint(make_address("::1"), 2));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, "src or destination type unmatch");
  EXPECT_EQ(mixed.error().kind, StackError::Kind::InvalidData);
  // 70000 payload bytes are more than the 0xffff limit of the UDP Length field.
  EXPECT_FALSE(build_udp_packet(std::vector<uint8_t>(70000), src, dst));
}

}  // namespace
}  // namespace qc::pktstack

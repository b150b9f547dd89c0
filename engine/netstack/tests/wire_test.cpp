#include <gtest/gtest.h>

#include "netstack/checksum.h"
#include "netstack/wire.h"
#include "segment_peer.h"

namespace qc::netstack {
namespace {

TEST(Checksum, MatchesRfc1071Example) {
  // RFC 1071 section 3 example bytes: sum 0xddf2, checksum 0x220d.
  const uint8_t data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  const uint16_t c = checksum_fold(checksum_add(0, data, sizeof data));
  uint8_t out[2];
  std::memcpy(out, &c, 2);
  EXPECT_EQ(out[0], 0x22);
  EXPECT_EQ(out[1], 0x0d);
}

TEST(Wire, BuiltPacketsParseBackForBothFamilies) {
  for (bool v6 : {false, true}) {
    Stack stack;
    test::Peer peer(stack, v6);
    const auto data = test::bytes(333);
    auto pkt = peer.packet(7, 9, tcp_flag::kAck | tcp_flag::kPsh, data, 1234);
    pkt.push_back(0xee);  // trailing bytes after the IP length are ignored
    auto ip = parse_ip(pkt);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src, peer.tuple.client.ip);
    EXPECT_EQ(ip->dst, peer.tuple.local.ip);
    auto t = parse_tcp(*ip);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->seq, 7u);
    EXPECT_EQ(t->ack, 9u);
    EXPECT_EQ(t->window, 1234);
    EXPECT_EQ(std::vector<uint8_t>(t->payload.begin(), t->payload.end()), data);
  }
}

TEST(Wire, RefusesMalformedPackets) {
  Stack stack;
  test::Peer peer(stack);
  const auto good = peer.packet(1, 0, tcp_flag::kSyn, {}, 100, 1460, 7);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    ParseError want;
  } cases[] = {
      {"empty", [](auto& p) { p.clear(); }, ParseError::Truncated},
      {"version 5", [](auto& p) { p[0] = 0x55; }, ParseError::BadVersion},
      {"ihl 4", [](auto& p) { p[0] = 0x44; }, ParseError::BadIpHeader},
      {"total below header", [](auto& p) { p[2] = 0; p[3] = 10; }, ParseError::BadIpHeader},
      {"total beyond buffer", [](auto& p) { p.resize(p.size() - 1); }, ParseError::Truncated},
      {"ip checksum", [](auto& p) { p[8] ^= 1; }, ParseError::BadIpChecksum},
      {"tcp checksum", [](auto& p) { p[p.size() - 1] ^= 0x40; }, ParseError::BadTcpChecksum},
  };
  for (const auto& c : cases) {
    auto p = good;
    c.edit(p);
    auto ip = parse_ip(p);
    ParseError got;
    if (!ip) got = ip.error();
    else {
      auto t = parse_tcp(*ip);
      ASSERT_FALSE(t) << c.name;
      got = t.error();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace qc::netstack

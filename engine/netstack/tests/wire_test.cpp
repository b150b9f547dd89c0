#include <cstring>
#include <vector>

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

// Folded checksum of `n` bytes the plain way: one 16-bit word at a time.
uint16_t checksum_by_words(const uint8_t* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    sum += w;
  }
  if (n % 2) {
    const uint8_t last[2] = {p[n - 1], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return checksum_fold(sum);
}

TEST(Checksum, SumsAgreeWithWordByWordSumsAtEveryLengthAndAlignment) {
  // Patterns that carry out of every word (all ones, ones with a low byte
  // cleared) and irregular ones, at every start offset and length, in one piece
  // and split into even chunks on top of a running sum.
  std::vector<std::vector<uint8_t>> patterns(4, std::vector<uint8_t>(1600 + 8));
  uint32_t state = 12345;
  for (size_t i = 0; i < patterns[0].size(); ++i) {
    patterns[0][i] = 0xff;
    patterns[1][i] = i % 8 == 7 ? 0x00 : 0xff;
    state = state * 1103515245u + 12345u;
    patterns[2][i] = uint8_t(state >> 16);
    patterns[3][i] = uint8_t(i * 7);
  }
  for (const auto& bytes : patterns) {
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 31, 32, 33, 63, 64, 65, 100, 511, 1460, 1500, 1600}) {
        const uint8_t* p = bytes.data() + offset;
        const uint16_t expected = checksum_by_words(p, n);
        EXPECT_EQ(checksum_fold(checksum_add(0, p, n)), expected) << "offset " << offset << " length " << n;
        const uint64_t start = uint64_t(0xffffffffu) * 5;  // a running sum with carries pending
        const size_t half = n / 2 & ~size_t(1);
        const uint64_t running = checksum_add(checksum_add(start, p, half), p + half, n - half);
        // The start value stands for its own eight bytes as they lie in memory.
        uint8_t start_bytes[8];
        std::memcpy(start_bytes, &start, 8);
        const uint64_t reference = checksum_add(checksum_add(0, start_bytes, 8), p, n);
        EXPECT_EQ(checksum_fold(running), checksum_fold(reference)) << "offset " << offset << " length " << n;
      }
    }
  }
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

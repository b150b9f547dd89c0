// Cutting the device's offload frames into packets: segment boundaries,
// flags, identifications and checksums, checked against a plain reference
// sum; and the frames that are refused whole.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helper/platform/linux/tun_offload.h"

namespace qv::helper::platform::linux_net {
namespace {

using Bytes = std::vector<uint8_t>;

// TCP flag bits as they sit in byte 13 of the TCP header.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
// Values for the second byte of the 10-byte prefix that frame() builds: the kind of segmentation,
// with kGsoEcn a bit that can be or-ed onto a kind, as the options case does.
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoUdp = 3, kGsoTcpV6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

// Big-endian readers: be32 of the bytes 01 02 03 04 gives 0x01020304.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
// Writers that mirror be16 and be32, most significant byte first.
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// The reference: big-endian 16-bit words, an odd byte padded with zero.
uint32_t word_sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Adds the bytes as 16-bit words: {0x12, 0x34, 0x56} gives 0x1234 from the loop and 0x5600 from
  // the odd byte, 0x6834 in all. The 32-bit sum keeps carries until fold() adds them back.
  for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
// Ones' complement fold: carries are added back until 16 bits remain, so 0x1fffe becomes 0xfffe +
// 1 = 0xffff.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}
// A packet's transport checksum is right when the sum over the pseudo header
// and the transport bytes folds to 0xffff.
bool transport_sum_ok(const Bytes& packet, size_t ip_bytes, uint8_t protocol) {
  uint32_t sum;
  const size_t length = packet.size() - ip_bytes;
  // The pseudo header's addresses: 8 bytes from offset 12 for IPv4, 32 bytes from offset 8 for
  // IPv6.
  if ((packet[0] >> 4) == 4) {
    sum = word_sum(&packet[12], 8);
  } else {
    sum = word_sum(&packet[8], 32);
  }
  // Protocol and transport length go in as plain numbers, which is what their zero-padded pseudo
  // header words add up to.
  sum += protocol + uint32_t(length);
  // The stored checksum is summed too, so the fold gives 0xffff exactly when that checksum
  // completes the sum.
  return fold(word_sum(&packet[ip_bytes], length, sum)) == 0xffff;
}

// A TCP packet of one flow, built with named fields.
struct TcpPacket {
  bool ipv6 = false;
  size_t ip_options = 0;   // bytes of IPv4 options
  size_t tcp_options = 0;  // bytes of TCP options (timestamps take 12)
  uint8_t next_header = 6; // IPv6: what follows the fixed header
  uint16_t id = 0x1234;
  uint16_t fragment = 0x4000;  // IPv4 flags and offset: DF
  uint32_t sequence = 0xfffff000;  // wraps inside the larger cases
  uint8_t flags = kAck | kPsh;
  size_t payload = 0;

  // IPv4 options must come in multiples of 4, since build() stores ip_bytes() / 4 as the header
  // length.
  size_t ip_bytes() const { return ipv6 ? 40 : 20 + ip_options; }
  // IPv4 with 12 bytes of TCP options: 20 + 20 + 12 = 52, the header size of the 64 KiB case.
  size_t header_bytes() const { return ip_bytes() + 20 + tcp_options; }
  // Both checksum fields are left zero; the code under test fills them and the checks here
  // recompute them.
  Bytes build() const {
    Bytes p(header_bytes() + payload);
    if (ipv6) {
      p[0] = 0x60;
      // IPv6's payload length leaves out the 40-byte fixed header, unlike IPv4's total length
      // below.
      put16(&p[4], uint16_t(p.size() - 40));
      p[6] = next_header;
      p[7] = 64;
      // Source fd00::1 in bytes 8 to 23 and destination fd00::2 in bytes 24 to 39, all other
      // address bytes zero.
      p[8] = 0xfd;
      p[23] = 1;
      p[24] = 0xfd;
      p[39] = 2;
    } else {
      // Version 4 in the high nibble, header length in 32-bit words below it: 4 option bytes give
      // 24 / 4 = 6, so 0x46.
      p[0] = uint8_t(0x40 | (ip_bytes() / 4));
      put16(&p[2], uint16_t(p.size()));
      put16(&p[4], id);
      put16(&p[6], fragment);
      p[8] = 64;
      p[9] = 6;
      const uint8_t addresses[8] = {10, 91, 0, 1, 10, 91, 0, 2};
      std::memcpy(&p[12], addresses, 8);
      for (size_t i = 0; i < ip_options; ++i) p[20 + i] = 1;  // no-operation
    }
    uint8_t* tcp = &p[ip_bytes()];
    put16(tcp, 40000);
    put16(tcp + 2, 7300);
    put32(tcp + 4, sequence);
    put32(tcp + 8, 77);
    // Data offset in 32-bit words in the high nibble: 12 option bytes give 32 / 4 = 8, so 0x80.
    tcp[12] = uint8_t(((20 + tcp_options) / 4) << 4);
    tcp[13] = flags;
    put16(tcp + 14, 512);
    for (size_t i = 0; i < tcp_options; ++i) tcp[20 + i] = 1;
    // The i / 256 term makes each 256-byte stretch differ from the one before, so payload placed a
    // multiple of 256 bytes off still fails the comparisons.
    for (size_t i = 0; i < payload; ++i) p[header_bytes() + i] = uint8_t(i * 7 + i / 256);
    return p;
  }
};

// Fields of the 10-byte prefix in front of each device frame; flags 1 asks for a checksum written
// at csum_start + csum_offset.
struct Header {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

// Each 16-bit field is laid out low byte first, then the packet follows unchanged.
Bytes frame(const Header& h, const Bytes& packet) {
  Bytes f = {h.flags, h.gso_type, uint8_t(h.hdr_len), uint8_t(h.hdr_len >> 8), uint8_t(h.gso_size),
             uint8_t(h.gso_size >> 8), uint8_t(h.csum_start), uint8_t(h.csum_start >> 8), uint8_t(h.csum_offset),
             uint8_t(h.csum_offset >> 8)};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

std::vector<Bytes> split(const Bytes& f, bool* accepted) {
  PacketStore store;
  // Index 0 is this 3-byte packet, so the packets from index 1 on are the ones the call added, and
  // an empty result means it added nothing.
  store.append(3);  // what is there already stays
  *accepted = split_device_frame(f, store);
  std::vector<Bytes> packets;
  for (size_t i = 1; i < store.count(); ++i) packets.emplace_back(store.packet(i).begin(), store.packet(i).end());
  return packets;
}

struct SegmentCase {
  const char* name;
  TcpPacket packet;
  uint16_t gso_size;
  uint8_t gso_type;
  std::vector<size_t> payloads;  // of the packets expected, in order
};

TEST(TunOffload, SegmentsCarryTheirShareWithHeadersAndChecksumsOfTheirOwn) {
  const TcpPacket v4{};
  TcpPacket v6{};
  v6.ipv6 = true;
  // Changes a copy of the base packet, so every case starts from the defaults.
  auto with = [](TcpPacket p, auto change) {
    change(p);
    return p;
  };
  // Each case lists the payloads expected: 1449 bytes cut at 1448 give 1448 then 1, and a frame
  // with no payload still gives one packet of headers alone.
  const SegmentCase cases[] = {
      {"exactly one segment", with(v4, [](TcpPacket& p) { p.payload = 1448; }), 1448, kGsoTcpV4, {1448}},
      {"one byte past a segment", with(v4, [](TcpPacket& p) { p.payload = 1449; }), 1448, kGsoTcpV4, {1448, 1}},
      {"last segment short", with(v4, [](TcpPacket& p) { p.payload = 3 * 1448 - 5; }), 1448, kGsoTcpV4,
       {1448, 1448, 1443}},
      {"whole segments only", with(v4, [](TcpPacket& p) { p.payload = 4 * 1000; }), 1000, kGsoTcpV4,
       {1000, 1000, 1000, 1000}},
      {"FIN, PSH and CWR", with(v4, [](TcpPacket& p) {
         p.payload = 2500;
         p.flags = kAck | kPsh | kFin | kCwr;
       }),
       1000, kGsoTcpV4, {1000, 1000, 500}},
      {"IPv4 and TCP options", with(v4, [](TcpPacket& p) {
         p.payload = 2900;
         p.ip_options = 4;
         p.tcp_options = 12;
       }),
       1436, kGsoTcpV4 | kGsoEcn, {1436, 1436, 28}},
      {"a full 64 KiB frame", with(v4, [](TcpPacket& p) { p.payload = 65535 - 52; p.tcp_options = 12; }), 1448,
       kGsoTcpV4, [] {
         // Headers of 52 bytes leave 65535 - 52 = 65483 payload bytes: 45 segments of 1448 carry
         // 65160, and a 46th the remaining 323.
         std::vector<size_t> payloads(45, 1448);
         payloads.push_back(65483 - 45 * 1448);
         return payloads;
       }()},
      {"IPv6, last short", with(v6, [](TcpPacket& p) { p.payload = 2 * 1428 + 17; p.tcp_options = 12; }), 1428,
       kGsoTcpV6, {1428, 1428, 17}},
      {"IPv6, odd segment size", with(v6, [](TcpPacket& p) { p.payload = 1001; }), 333, kGsoTcpV6,
       {333, 333, 333, 2}},
      {"no payload at all", with(v4, [](TcpPacket& p) { p.flags = kAck | kFin; }), 1448, kGsoTcpV4, {0}},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<size_t>& expected = c.payloads;
    const Bytes original = c.packet.build();
    bool accepted = false;
    // hdr_len is given as 1, far from the real header length, yet every segment is expected to
    // carry the whole headers.
    const std::vector<Bytes> packets =
        split(frame({.flags = 1, .gso_type = c.gso_type, .hdr_len = 1, .gso_size = c.gso_size}, original),
              &accepted);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(packets.size(), expected.size());
    const size_t ip_bytes = c.packet.ip_bytes();
    const size_t headers = c.packet.header_bytes();
    Bytes joined;
    size_t offset = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const Bytes& p = packets[i];
      // Each segment carries all of the original's headers plus its own share of the payload.
      ASSERT_EQ(p.size(), headers + expected[i]);
      if (c.packet.ipv6) {
        EXPECT_EQ(be16(&p[4]), p.size() - 40);
      } else {
        EXPECT_EQ(be16(&p[2]), p.size());
        // The IPv4 identification counts up per segment from the original's, 0x1234 + i, so each
        // header needs a checksum of its own.
        EXPECT_EQ(be16(&p[4]), uint16_t(c.packet.id + i));
        EXPECT_EQ(fold(word_sum(p.data(), ip_bytes)), 0xffff) << "IPv4 header checksum";
      }
      EXPECT_TRUE(transport_sum_ok(p, ip_bytes, 6)) << "TCP checksum";
      const uint8_t* tcp = &p[ip_bytes];
      // The sequence moves by the payload cut before; from 0xfffff000 the uint32_t sum wraps once
      // the offset passes 4096, as in the 64 KiB case.
      EXPECT_EQ(be32(tcp + 4), c.packet.sequence + uint32_t(offset));
      const bool first = i == 0, last = i + 1 == packets.size();
      uint8_t flags = c.packet.flags;
      // FIN and PSH stay only on the last segment, CWR only on the first; ACK stays on all.
      if (!last) flags &= uint8_t(~(kFin | kPsh));
      if (!first) flags &= uint8_t(~kCwr);
      EXPECT_EQ(tcp[13], flags);
      // Everything else in the headers is the original's.
      EXPECT_EQ(std::memcmp(&p[ip_bytes + 20], &original[ip_bytes + 20], headers - ip_bytes - 20), 0);
      // The window lies before TCP byte 20, outside the memcmp above, so it is checked here.
      EXPECT_EQ(be16(tcp + 14), 512);
      // The payloads gathered segment by segment must rebuild the original's payload in order.
      joined.insert(joined.end(), p.begin() + long(headers), p.end());
      offset += expected[i];
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), original.begin() + long(headers), original.end()));
  }
}

// Packets that need no cutting: passed as they are, or with the transport
// checksum the header asks for.
TEST(TunOffload, SinglePacketsPassWithTheChecksumTheyAskFor) {
  // A UDP datagram of odd length whose checksum field holds the pseudo header's sum.
  for (size_t payload : {size_t(0), size_t(1), size_t(2), size_t(999)}) {
    SCOPED_TRACE(payload);
    // 20 bytes of IPv4 header and 8 of UDP header, no options.
    Bytes p(28 + payload);
    p[0] = 0x45;
    put16(&p[2], uint16_t(p.size()));
    p[9] = 17;
    const uint8_t addresses[8] = {10, 91, 0, 1, 10, 91, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    put16(&p[20], 5000);
    put16(&p[22], 7301);
    put16(&p[24], uint16_t(8 + payload));
    for (size_t i = 0; i < payload; ++i) p[28 + i] = uint8_t(0xa5 ^ i);
    // The field holds the folded pseudo header sum, not its complement: for the final check to
    // pass, the bytes from byte 20 on must be added to it and the complement stored.
    put16(&p[26], fold(word_sum(&p[12], 8) + 17 + uint32_t(8 + payload)));
    bool accepted = false;
    // csum_start 20 plus csum_offset 6 puts the field at byte 26, the UDP checksum.
    const auto packets = split(frame({.flags = 1, .csum_start = 20, .csum_offset = 6}, p), &accepted);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(transport_sum_ok(packets[0], 20, 17));
    // For UDP a zero checksum means none was computed, so zero must not be what is stored.
    EXPECT_NE(be16(&packets[0][26]), 0) << "0 would mean no checksum at all";
    // Everything before the checksum field comes back unchanged.
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 26, packets[0].begin()));
  }
  // Without a request the packet is passed byte for byte, whatever it holds.
  const Bytes anything = {0x45, 1, 2, 3, 4};
  bool accepted = false;
  const auto packets = split(frame({}, anything), &accepted);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], anything);
}

TEST(TunOffload, FramesThatCannotBeCutAreRefusedWhole) {
  TcpPacket tcp{};
  tcp.payload = 3000;
  TcpPacket hop_by_hop{};
  hop_by_hop.ipv6 = true;
  hop_by_hop.payload = 3000;
  // Next header 0 is IPv6's hop-by-hop options header, so TCP does not directly follow the fixed
  // header.
  hop_by_hop.next_header = 0;
  TcpPacket fragment = tcp;
  fragment.fragment = 0x2000;  // more fragments
  TcpPacket offset = tcp;
  // A fragment offset of 16 eight-byte units with no flag set: a later fragment of a datagram.
  offset.fragment = 0x0010;
  const Bytes v4 = tcp.build();
  Bytes short_tcp_header = v4;
  short_tcp_header[20 + 12] = 0x40;  // a data offset of 16 bytes
  // The first 30 bytes: 20 of IPv4 header leave only 10 of the 20-byte TCP header.
  Bytes header_past_end(v4.begin(), v4.begin() + 30);
  Bytes not_tcp = v4;
  // Protocol 17 is UDP while the segmentation asks for TCP.
  not_tcp[9] = 17;
  struct Case {
    const char* name;
    Header header;
    Bytes packet;
  };
  // v4 is 40 + 3000 = 3040 bytes; both the field-past-the-end and one-byte-short cases put the
  // checksum field at byte 3039, with one byte where two are needed.
  const Case cases[] = {
      {"IPv6 extension header before TCP", {.gso_type = kGsoTcpV6, .gso_size = 1000}, hop_by_hop.build()},
      {"IPv4 fragment", {.gso_type = kGsoTcpV4, .gso_size = 1000}, fragment.build()},
      {"IPv4 fragment offset", {.gso_type = kGsoTcpV4, .gso_size = 1000}, offset.build()},
      {"segment size 0", {.gso_type = kGsoTcpV4, .gso_size = 0}, v4},
      {"IPv4 packet, IPv6 segmentation", {.gso_type = kGsoTcpV6, .gso_size = 1000}, v4},
      {"UDP fragmentation offload", {.gso_type = kGsoUdp, .gso_size = 1000}, v4},
      {"UDP segmentation offload", {.gso_type = kGsoUdpL4, .gso_size = 1000}, v4},
      {"not TCP", {.gso_type = kGsoTcpV4, .gso_size = 1000}, not_tcp},
      {"TCP header shorter than 20 bytes", {.gso_type = kGsoTcpV4, .gso_size = 1000}, short_tcp_header},
      {"TCP header past the end", {.gso_type = kGsoTcpV4, .gso_size = 1000}, header_past_end},
      {"checksum field past the end", {.flags = 1, .csum_start = 20, .csum_offset = uint16_t(v4.size() - 21)}, v4},
      {"checksum start past the end", {.flags = 1, .csum_start = 5000, .csum_offset = 0}, v4},
      {"checksum field one byte short", {.flags = 1, .csum_start = uint16_t(v4.size() - 1), .csum_offset = 0}, v4},
      {"header alone", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool accepted = true;
    // An empty result means the refused frame added nothing to the store.
    EXPECT_TRUE(split(frame(c.header, c.packet), &accepted).empty());
    EXPECT_FALSE(accepted);
  }
  bool accepted = true;
  // Four bytes cannot hold the 10-byte prefix.
  split(Bytes(4, 0), &accepted);
  EXPECT_FALSE(accepted) << "shorter than the header";
}

// Segments the engine wrote one after another, as packets of a batch.
struct Written {
  // The views point into these buffers, so they stay valid only while this Written lives.
  std::vector<Bytes> packets;
  std::vector<PacketView> views() const {
    std::vector<PacketView> out;
    // The protocol is taken from the version nibble of each packet.
    for (const Bytes& p : packets) out.push_back({p, (p[0] >> 4) == 6 ? PacketProtocol::ipv6 : PacketProtocol::ipv4});
    return out;
  }
};

// Segments of `sizes` following on from one another, built from `base`.
Written segments(TcpPacket base, const std::vector<size_t>& sizes, uint8_t last_flags = kAck) {
  Written w;
  for (size_t i = 0; i < sizes.size(); ++i) {
    base.payload = sizes[i];
    // Only the last segment gets last_flags, the others ACK alone; each next segment's sequence
    // starts where the previous payload ended.
    base.flags = i + 1 == sizes.size() ? last_flags : kAck;
    w.packets.push_back(base.build());
    base.sequence += uint32_t(sizes[i]);
    base.id = uint16_t(base.id + 1);
  }
  return w;
}

// The frame the flow writes for a join: the patched headers, then every
// joined packet's payload.
Bytes joined_packet(const JoinedSegments& j, const Written& w) {
  Bytes p(j.headers, j.headers + j.header_bytes);
  // Each payload starts after header_bytes, which holds because joined packets share one header
  // length.
  for (size_t i = 0; i < j.count; ++i) p.insert(p.end(), w.packets[i].begin() + long(j.header_bytes), w.packets[i].end());
  return p;
}

TEST(TunOffload, ConsecutiveSegmentsOfOneConnectionGoAsOneFrame) {
  TcpPacket v4{};
  v4.tcp_options = 12;
  TcpPacket v6 = v4;
  v6.ipv6 = true;
  struct Case {
    const char* name;
    TcpPacket base;
    std::vector<size_t> sizes;
    uint8_t last_flags;
    size_t joined;
  };
  // Each case gives the count expected to be joined: 50 segments of 1448 stop at 45, as 52 + 45 ×
  // 1448 = 65212 fits in 65535 and a 46th would make 66660; a 500-byte segment after 1000 ends the
  // frame, but 1000 after 500 is not taken; a segment with FIN is left out.
  const Case cases[] = {
      {"full segments and a short pushed last", v4, {1448, 1448, 1448, 700}, kAck | kPsh, 4},
      {"full segments only", v4, {1000, 1000, 1000}, kAck, 3},
      {"IPv6", v6, {1428, 1428, 3}, kAck | kPsh, 3},
      {"a short segment ends the frame", v4, {1000, 500, 1000}, kAck, 2},
      {"a longer segment is not joined", v4, {500, 1000}, kAck, 1},
      {"no more than 64 KiB", v4, std::vector<size_t>(50, 1448), kAck, 45},
      {"no more than 64 segments", v4, std::vector<size_t>(70, 100), kAck, 64},
      {"FIN is not joined", v4, {1000, 1000}, kAck | kFin, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Written w = segments(c.base, c.sizes, c.last_flags);
    const std::vector<PacketView> views = w.views();
    const JoinedSegments j = join_tcp_segments(views);
    ASSERT_EQ(j.count, c.joined);
    // A count under 2 leaves no joined frame to inspect.
    if (c.joined < 2) continue;
    const size_t ip_bytes = c.base.ip_bytes();
    EXPECT_EQ(j.header_bytes, c.base.header_bytes());
    // The offload header: checksum wanted from the TCP header on, segment size the first's payload.
    EXPECT_EQ(j.offload[0], 1);
    EXPECT_EQ(j.offload[1], c.base.ipv6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(j.offload[2] | j.offload[3] << 8, int(j.header_bytes));
    EXPECT_EQ(size_t(j.offload[4] | j.offload[5] << 8), c.sizes[0]);
    EXPECT_EQ(size_t(j.offload[6] | j.offload[7] << 8), ip_bytes);
    EXPECT_EQ(j.offload[8] | j.offload[9] << 8, 16);
    Bytes frame = joined_packet(j, w);
    uint8_t* tcp = &frame[ip_bytes];
    if (c.base.ipv6) {
      EXPECT_EQ(be16(&frame[4]), frame.size() - 40);
    } else {
      EXPECT_EQ(be16(&frame[2]), frame.size());
      EXPECT_EQ(fold(word_sum(frame.data(), 20)), 0xffff) << "IPv4 header checksum";
    }
    EXPECT_EQ(be32(tcp + 4), c.base.sequence);
    // The frame carries last_flags only when every written segment was joined; otherwise the last
    // joined one had ACK alone.
    EXPECT_EQ(tcp[13], c.joined == c.sizes.size() ? c.last_flags : kAck);
    // The field holds the pseudo header's sum over the whole length; the
    // kernel's sum from the TCP header on then makes the checksum.
    const uint32_t pseudo = (c.base.ipv6 ? word_sum(&frame[8], 32) : word_sum(&frame[12], 8)) + 6 +
                            uint32_t(frame.size() - ip_bytes);
    EXPECT_EQ(be16(tcp + 16), fold(pseudo));
    // Completes the checksum as the kernel would: the complement of the fold over the TCP bytes,
    // the field's pseudo sum included.
    put16(tcp + 16, uint16_t(~fold(word_sum(tcp, frame.size() - ip_bytes))));
    EXPECT_TRUE(transport_sum_ok(frame, ip_bytes, 6));
    // The payloads in order, nothing lost.
    size_t payload = 0;
    for (size_t i = 0; i < j.count; ++i) payload += c.sizes[i];
    EXPECT_EQ(frame.size(), j.header_bytes + payload);
    // Cut again as the kernel would, the frame gives back the packets written.
    bool accepted = false;
    // With its own offload header in front, the frame goes through split as a frame read from a
    // device would.
    Bytes device_frame(j.offload, j.offload + kOffloadHeaderBytes);
    device_frame.insert(device_frame.end(), frame.begin(), frame.end());
    const auto cut = split(device_frame, &accepted);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(cut.size(), j.count);
    for (size_t i = 0; i < j.count; ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      Bytes expected = w.packets[i];
      Bytes got = cut[i];
      EXPECT_TRUE(transport_sum_ok(got, ip_bytes, 6));
      // Apart from the checksums (which the built packets leave at zero), the same bytes.
      for (Bytes* p : {&expected, &got}) {
        // The IPv4 header checksum sits at bytes 10 and 11, the TCP checksum at 16 and 17 of the
        // TCP header.
        if (!c.base.ipv6) (*p)[10] = (*p)[11] = 0;
        (*p)[ip_bytes + 16] = (*p)[ip_bytes + 17] = 0;
      }
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(TunOffload, PacketsThatDifferAreNotJoined) {
  TcpPacket base{};
  base.payload = 1000;
  // The second packet follows the first exactly in sequence, so a refusal to join comes only from
  // what change_second alters or what is patched afterwards.
  auto pair = [&](auto change_second) {
    TcpPacket second = base;
    second.sequence += 1000;
    // The empty second slot is filled below, once the change is applied.
    Written w{{base.build(), {}}};
    change_second(second);
    w.packets[1] = second.build();
    return w;
  };
  struct Case {
    const char* name;
    Written written;
  };
  Written other_port = pair([](TcpPacket&) {});
  // Offsets assume a plain 20-byte IPv4 header: 22 is the destination port, 34 the window, 28 the
  // acknowledgement, 8 the TTL, 2 the total length, 33 the TCP flags.
  put16(&other_port.packets[1][22], 7301);
  Written other_window = pair([](TcpPacket&) {});
  put16(&other_window.packets[1][34], 1024);
  Written other_ack = pair([](TcpPacket&) {});
  put32(&other_ack.packets[1][28], 78);
  Written other_ttl = pair([](TcpPacket&) {});
  other_ttl.packets[1][8] = 63;
  Written bad_length = pair([](TcpPacket&) {});
  // 60 is not the packet's 20 + 20 + 1000 = 1040 bytes.
  put16(&bad_length.packets[1][2], 60);
  Written pushed_first = pair([](TcpPacket&) {});
  pushed_first.packets[0][33] = kAck | kPsh;
  TcpPacket syn = base;
  syn.flags = kSyn | kAck;
  TcpPacket no_data = base;
  no_data.payload = 0;
  TcpPacket ip_options = base;
  ip_options.ip_options = 4;
  const Case cases[] = {
      {"sequence gap", pair([](TcpPacket& p) { p.sequence += 1; })},
      {"sequence overlap", pair([](TcpPacket& p) { p.sequence -= 1; })},
      {"another port", other_port},
      {"another window", other_window},
      {"another acknowledgement", other_ack},
      {"another TTL", other_ttl},
      {"TCP options differ", pair([](TcpPacket& p) { p.tcp_options = 4; })},
      {"IPv6 after IPv4", pair([](TcpPacket& p) { p.ipv6 = true; })},
      {"a length that is not the packet's", bad_length},
      {"PSH before the last", pushed_first},
      {"SYN", Written{{syn.build(), syn.build()}}},
      {"no data", Written{{no_data.build(), no_data.build()}}},
      {"IPv4 options", Written{{ip_options.build(), ip_options.build()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PacketView> views = c.written.views();
    // Every case joins only its first packet, so the count is 1.
    EXPECT_EQ(join_tcp_segments(views).count, 1u);
  }
  // An empty batch joins nothing.
  EXPECT_EQ(join_tcp_segments({}).count, 0u);
}

// A batch of interleaved connections is written connection by connection,
// each in its own order; packets of no connection keep theirs. Letters name
// the connections in `sent` (a, b: IPv4 TCP, port 40000 and 40001; c: IPv6
// TCP on a's ports; u: UDP; f: a fragment of a TCP datagram) and the digit
// is the packet's place among its connection's.
TEST(TunOffload, EachConnectionsSegmentsAreBroughtTogetherInTheirOwnOrder) {
  struct Case {
    const char* sent;
    const char* written;
    size_t first_joined;  // what join_tcp_segments then joins at the start
  };
  // In "u1 a1 u2 a2" the UDP packets come first and the first of them is not joinable, giving 1;
  // in "a1 f1 a2 u1 f2" a's packets lead and join as 2.
  const Case cases[] = {
      {"a1 b1 a2 b2 a3 b3", "a1 a2 a3 b1 b2 b3", 3},
      {"a1 a2 b1 b2", "a1 a2 b1 b2", 2},
      {"u1 a1 u2 a2", "u1 u2 a1 a2", 1},
      {"a1 c1 a2 c2", "a1 a2 c1 c2", 2},
      {"a1 f1 a2 u1 f2", "a1 a2 f1 u1 f2", 2},
      {"b1", "b1", 1},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    std::map<char, TcpPacket> next;
    // Templates for a, b, c and f; 'u' has none, so next['u'] below creates a default TcpPacket
    // without payload, turned into UDP by its protocol byte.
    for (char name : std::string("abcf")) {
      TcpPacket p{};
      p.payload = 1000;
      p.flags = kAck;
      p.ipv6 = name == 'c';
      // b differs from a by its own sequence and its source port, patched after building.
      if (name == 'b') p.sequence = 5000;
      if (name == 'f') p.fragment = 0x2000;  // more fragments follow
      next[name] = p;
    }
    std::vector<Bytes> packets;
    std::vector<std::string> names;
    std::istringstream sent(c.sent);
    for (std::string name; sent >> name;) {
      TcpPacket& p = next[name[0]];
      Bytes built = p.build();
      // Byte 20 is the TCP source port behind a 20-byte IPv4 header.
      if (name[0] == 'b') put16(&built[20], 40001);
      if (name[0] == 'u') built[9] = 17;
      packets.push_back(built);
      names.push_back(name);
      // Each connection's sequence advances by its payload, so its packets follow one another.
      p.sequence += uint32_t(p.payload);
    }
    std::vector<PacketView> views;
    for (const Bytes& p : packets) views.push_back({p, (p[0] >> 4) == 6 ? PacketProtocol::ipv6 : PacketProtocol::ipv4});
    std::vector<PacketView> out(views.size());
    group_by_connection(views, out);
    std::string written;
    for (const PacketView& view : out) {
      // Output views are matched to inputs by their data pointer, which tells packets apart even
      // when two hold equal bytes.
      for (size_t i = 0; i < views.size(); ++i) {
        if (view.bytes.data() == views[i].bytes.data()) written += (written.empty() ? "" : " ") + names[i];
      }
    }
    EXPECT_EQ(written, c.written);
    // The count joined from the start of the grouped batch shows which connection leads it and how
    // many of its packets follow on.
    EXPECT_EQ(join_tcp_segments(out).count, c.first_joined);
  }
}

}  // namespace
}  // namespace qv::helper::platform::linux_net

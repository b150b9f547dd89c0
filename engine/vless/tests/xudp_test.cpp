/*
 * Checks XUDP framing of datagrams carried over one stream. The encoder marks its first frame as a
 * new session and later ones as keep, and each frame names the destination. The decoder turns
 * server frames into packets that carry their source, payload and full frame length. keep_frame
 * builds frames by hand so that metadata parsing, status and option handling, refusals and frames
 * split across calls can be checked byte for byte.
 */
#include <gtest/gtest.h>

#include "vless/xudp.h"

namespace qc::vless {
namespace {

using Bytes = std::vector<std::uint8_t>;

contract::Destination dest(const char* host, std::uint16_t port) { return *contract::Destination::parse(host, port); }

// Layout: a 2-byte big-endian metadata length, then metadata of two zero bytes, status, option and
// the given tail. Only when the data option bit is set do a 2-byte data length and the data
// follow.
Bytes keep_frame(const Bytes& metadata_tail, std::uint8_t status, std::uint8_t option, const Bytes& data) {
  Bytes meta{0x00, 0x00, status, option};
  meta.insert(meta.end(), metadata_tail.begin(), metadata_tail.end());
  Bytes out{static_cast<std::uint8_t>(meta.size() >> 8), static_cast<std::uint8_t>(meta.size())};
  out.insert(out.end(), meta.begin(), meta.end());
  if (option & kXudpOptionData) {
    out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

// A tail naming network 0x02, port 0x0035 = 53, address type 0x01 and 10.0.0.1.
const Bytes kIpv4Tail{0x02, 0x00, 0x35, 0x01, 10, 0, 0, 1};

TEST(XudpEncoder, FirstFrameNewThenKeep) {
  XudpEncoder encoder;
  Bytes payload{1, 2, 3, 4, 5};
  auto first = encoder.encode(dest("10.0.0.1", 53), payload);
  ASSERT_TRUE(first);
  // Metadata length 12 = 4 fixed bytes + network + 2 port bytes + type + 4 address bytes. Status
  // 0x01 is new, and option 0x01 is followed by the 5 data bytes.
  EXPECT_EQ(*first, (Bytes{0x00, 0x0C, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x35, 0x01, 10, 0, 0, 1, 0x00, 0x05,
                           1, 2, 3, 4, 5}));
  auto second = encoder.encode(dest("10.0.0.1", 53), payload);
  ASSERT_TRUE(second);
  Bytes expected = *first;
  // The second frame differs only in the status byte, which is now keep.
  expected[4] = 0x02;
  EXPECT_EQ(*second, expected);
}

TEST(XudpEncoder, MetadataLengthsAndPayloadLimit) {
  XudpEncoder encoder;
  // A name adds a length byte: 4 + 1 + 2 + 1 + 1 + 10 = 19, while IPv6 gives 4 + 1 + 2 + 1 + 16 =
  // 24.
  EXPECT_EQ((*encoder.encode(dest("abcdef.com", 53), {}))[1], 19);
  EXPECT_EQ((*encoder.encode(dest("::1", 53), {}))[1], 24);

  XudpEncoder fresh;
  Bytes huge(65536, 0);
  auto too_big = fresh.encode(dest("10.0.0.1", 53), huge);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(message(too_big.error()), "XUDP payload exceeds the 16-bit wire limit");
  // A refused payload does not start the session, so the next accepted frame is still new.
  EXPECT_FALSE(fresh.started());
  huge.pop_back();
  auto max = fresh.encode(dest("10.0.0.1", 53), huge);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 2u + 12 + 2 + 65535);
  EXPECT_EQ((*max)[4], kXudpStatusNew);
}

TEST(XudpDecoder, AddresslessFrameUsesSessionDestination) {
  XudpDecoder decoder(dest("192.0.2.1", 5353));
  // With metadata only 4 bytes long, the frame names no source, so the decoder uses its
  // constructor destination.
  auto packets = decoder.ingest(keep_frame({}, kXudpStatusKeep, kXudpOptionData, {7, 8, 9}));
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0].payload, (Bytes{7, 8, 9}));
  EXPECT_EQ((*packets)[0].source, dest("192.0.2.1", 5353));
  // wire_length counts every byte of the frame: 2 length bytes + 4 metadata + 2 data-length bytes
  // + 3 data = 11.
  EXPECT_EQ((*packets)[0].wire_length, 4u + 4 + 3);
}

TEST(XudpDecoder, KeepAliveAndDatalessFramesYieldNothing) {
  XudpDecoder decoder(dest("192.0.2.1", 53));
  Bytes input = keep_frame(kIpv4Tail, kXudpStatusKeepAlive, kXudpOptionData, {1, 2});
  Bytes dataless = keep_frame(kIpv4Tail, kXudpStatusKeep, 0, {});
  input.insert(input.end(), dataless.begin(), dataless.end());
  auto packets = decoder.ingest(input);
  ASSERT_TRUE(packets);
  // Both frames are consumed but yield no packet: the keep-alive even though it has data, and the
  // keep frame because it lacks the data bit.
  EXPECT_TRUE(packets->empty());
  EXPECT_EQ(decoder.buffered(), 0u);
}

// Each frame is refused on a fresh decoder. Option 0x02 is the error bit, and it wins even over an
// unknown status. Metadata lengths 3 and 513 are refused from the two length bytes alone. Trailing
// metadata, port 0, network 0x01, cut-short addresses, bad names and an unknown address type are
// refused as well.
TEST(XudpDecoder, RefusedFrames) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* text;
  } cases[] = {
      {"end", keep_frame(kIpv4Tail, kXudpStatusEnd, kXudpOptionData, {1}), "XUDP remote closed the session"},
      {"new", keep_frame(kIpv4Tail, kXudpStatusNew, kXudpOptionData, {1}),
       "XUDP response has an unexpected session status"},
      {"error bit", keep_frame(kIpv4Tail, kXudpStatusKeep, 0x03, {1}), "XUDP remote closed the session with an error"},
      {"error bit beats status", keep_frame(kIpv4Tail, 9, 0x02, {}), "XUDP remote closed the session with an error"},
      {"L=3", Bytes{0x00, 0x03}, "XUDP metadata is invalid"},
      {"L=513", Bytes{0x02, 0x01}, "XUDP metadata is invalid"},
      {"extra metadata", keep_frame(Bytes{0x02, 0x00, 0x35, 0x01, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                                    kXudpStatusKeep, kXudpOptionData, {1}),
       "XUDP metadata is invalid"},
      {"port 0", keep_frame(Bytes{0x02, 0x00, 0x00, 0x01, 10, 0, 0, 1}, kXudpStatusKeep, kXudpOptionData, {1}),
       "target port is invalid"},
      {"network tcp", keep_frame(Bytes{0x01, 0x00, 0x35, 0x01, 10, 0, 0, 1}, kXudpStatusKeep, kXudpOptionData, {1}),
       "XUDP response has an unexpected network"},
      {"short ipv4", keep_frame(Bytes{0x02, 0x00, 0x35, 0x01, 10, 0}, kXudpStatusKeep, kXudpOptionData, {1}),
       "XUDP destination is invalid"},
      {"short ipv6", keep_frame(Bytes{0x02, 0x00, 0x35, 0x03, 0, 0, 0, 0}, kXudpStatusKeep, kXudpOptionData, {1}),
       "XUDP destination is invalid"},
      {"domain no length", keep_frame(Bytes{0x02, 0x00, 0x35, 0x02}, kXudpStatusKeep, kXudpOptionData, {1}),
       "XUDP destination is invalid"},
      {"domain too long", keep_frame(Bytes{0x02, 0x00, 0x35, 0x02, 5, 'a'}, kXudpStatusKeep, kXudpOptionData, {1}),
       "XUDP destination is invalid"},
      {"domain bad utf8", keep_frame(Bytes{0x02, 0x00, 0x35, 0x02, 1, 0xFF}, kXudpStatusKeep, kXudpOptionData, {1}),
       "XUDP destination is invalid"},
      {"domain bad host", keep_frame(Bytes{0x02, 0x00, 0x35, 0x02, 3, 'a', '/', 'b'}, kXudpStatusKeep,
                                     kXudpOptionData, {1}),
       "target host is invalid"},
      {"unknown type", keep_frame(Bytes{0x02, 0x00, 0x35, 0x09}, kXudpStatusKeep, kXudpOptionData, {1}),
       "XUDP destination is invalid"},
  };
  for (const auto& c : cases) {
    XudpDecoder decoder(dest("192.0.2.1", 53));
    auto result = decoder.ingest(c.wire);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(message(result.error()), c.text) << c.name;
  }
}

TEST(XudpDecoder, DomainSourceSpellingAnIpBecomesAnAddress) {
  XudpDecoder decoder(dest("192.0.2.1", 53));
  // Source port 0x01BB = 443 and a seven-character name that spells an IPv4 address, which the
  // decoder stores as an address.
  auto packets = decoder.ingest(keep_frame(Bytes{0x02, 0x01, 0xBB, 0x02, 7, '1', '.', '2', '.', '3', '.', '4'},
                                           kXudpStatusKeep, kXudpOptionData, {1}));
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0].source, dest("1.2.3.4", 443));
  EXPECT_TRUE((*packets)[0].source.host().is_ipv4());
}

TEST(XudpDecoder, SplitAcrossCalls) {
  XudpDecoder decoder(dest("192.0.2.1", 53));
  Bytes one = keep_frame(kIpv4Tail, kXudpStatusKeep, kXudpOptionData, {1, 1});
  Bytes two = keep_frame({}, kXudpStatusKeep, kXudpOptionData, {2});
  Bytes three = keep_frame(kIpv4Tail, kXudpStatusKeep, kXudpOptionData, {3, 3, 3});
  Bytes input = one;
  input.insert(input.end(), two.begin(), two.end());
  // Frame one and the addressless frame two arrive whole, along with the first 8 bytes of frame
  // three, which stay buffered.
  input.insert(input.end(), three.begin(), three.begin() + 8);
  auto first = decoder.ingest(input);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].payload, (Bytes{2}));
  // The rest completes frame three and leaves nothing buffered.
  auto rest = decoder.ingest(std::span(three).subspan(8));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].payload, (Bytes{3, 3, 3}));
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(XudpDecoder, RoundTripWithEncoderFrames) {
  XudpEncoder encoder;
  auto first = encoder.encode(dest("example.org", 853), Bytes{9});
  auto second = encoder.encode(dest("example.org", 853), Bytes{8, 8});
  XudpDecoder decoder(dest("192.0.2.1", 53));
  // The encoder's first frame is "new", which a client never receives.
  EXPECT_FALSE(decoder.ingest(*first));
  XudpDecoder fresh(dest("192.0.2.1", 53));
  auto packets = fresh.ingest(*second);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0].source, dest("example.org", 853));
  // The keep frame names example.org, so the source comes from the frame rather than from the
  // decoder's destination.
  EXPECT_EQ((*packets)[0].wire_length, second->size());
}

}  // namespace
}  // namespace qc::vless

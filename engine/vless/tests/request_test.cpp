/*
 * Checks the byte layout of encoded VLESS request headers and the step-by-step parsing of the
 * response prefix. Headers are built from a fixed user id and parsed destinations, encoded with or
 * without the 18-byte Vision addon block, and read at fixed offsets. The response decoder gets
 * partial and complete buffers and must report either the total bytes it needs or the addons and
 * the leftover payload.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "vless/request.h"

namespace qc::vless {
namespace {

using Bytes = std::vector<std::uint8_t>;

UserId test_id() { return *UserId::parse("00112233-4455-6677-8899-aabbccddeeff"); }
contract::Destination dest(const char* host, std::uint16_t port) { return *contract::Destination::parse(host, port); }

// Layout: a version byte, then 16 id bytes (this id starts with 0x00 and ends with 0xFF), then
// addon length 0x12 = 18. Two addon bytes follow; the second, 0x10 = 16, is the length of the flow
// name after it. A final command byte closes the header with no port or address.
TEST(VlessRequest, MuxVisionHeaderIs37Bytes) {
  Bytes header = MuxRequestHeader{test_id()}.encode_vision();
  ASSERT_EQ(header.size(), 37u);
  EXPECT_EQ(header[0], 0x00);
  EXPECT_EQ(header[1], 0x00);
  EXPECT_EQ(header[16], 0xFF);
  EXPECT_EQ(header[17], 0x12);
  EXPECT_EQ(header[18], 0x0A);
  EXPECT_EQ(header[19], 0x10);
  EXPECT_EQ(std::string(header.begin() + 20, header.begin() + 36), "xtls-rprx-vision");
  EXPECT_EQ(header[36], 0x03);
  EXPECT_EQ(RequestHeader::mux(test_id()).encode_vision(), header);
}

// Size is 22 fixed bytes plus the address: IPv4 gives 22 + 4 = 26, IPv6 gives 22 + 16 = 38, and
// the ten-letter name gives 22 + 1 + 10 = 33. Vision adds 18, giving 44, 56 and 51. Byte 17 is the
// addon length, so later offsets shift by it.
TEST(VlessRequest, TcpHeaderSizesAndLayout) {
  struct Case {
    const char* host;
    bool vision;
    std::size_t size;
  } cases[] = {
      {"192.0.2.7", true, 44}, {"2001:db8::1", true, 56}, {"abcdef.com", true, 51},
      {"2001:db8::1", false, 38}, {"192.0.2.7", false, 26},
  };
  for (const auto& c : cases) {
    TcpRequestHeader header{test_id(), dest(c.host, 443)};
    Bytes bytes = c.vision ? header.encode_vision() : header.encode();
    EXPECT_EQ(bytes.size(), c.size) << c.host;
    std::size_t a = c.vision ? 18 : 0;
    EXPECT_EQ(bytes[17], a);
    EXPECT_EQ(bytes[18 + a], 0x01) << "command";
    EXPECT_EQ(bytes[19 + a], 0x01);
    // Port 443 is written big-endian as 0x01 0xBB.
    EXPECT_EQ(bytes[20 + a], 0xBB);
  }
  Bytes v4 = TcpRequestHeader{test_id(), dest("192.0.2.7", 443)}.encode_vision();
  EXPECT_EQ(v4[39], 0x01);
  EXPECT_EQ(Bytes(v4.begin() + 40, v4.end()), (Bytes{192, 0, 2, 7}));
  // Mixed-case input comes out lowercased, after address type 0x02 and a length byte.
  Bytes name = TcpRequestHeader{test_id(), dest("ABCDEF.com", 443)}.encode_vision();
  EXPECT_EQ(name[39], 0x02);
  EXPECT_EQ(name[40], 10);
  EXPECT_EQ(std::string(name.begin() + 41, name.end()), "abcdef.com");
  Bytes v6 = TcpRequestHeader{test_id(), dest("2001:db8::1", 443)}.encode();
  EXPECT_EQ(v6[21], 0x03);
  EXPECT_EQ(v6.back(), 0x01);
}

TEST(VlessRequest, DebugFormHidesUserId) {
  std::ostringstream out;
  out << TcpRequestHeader{test_id(), dest("192.0.2.7", 443)};
  EXPECT_NE(out.str().find("TcpRequestHeader"), std::string::npos);
  EXPECT_NE(out.str().find("UserId([REDACTED])"), std::string::npos);
  EXPECT_EQ(out.str().find("00112233"), std::string::npos);
  EXPECT_LT(out.str().find("user_id"), out.str().find("destination"));
}

// NeedMore.total is the whole prefix length known so far: 1 for the version, 2 once the version
// arrives, then 2 plus the declared addon length, so a length of 3 needs 5.
TEST(VlessResponse, PrefixSteps) {
  struct Case {
    Bytes input;
    std::size_t need;  // 0 = complete
    std::size_t addons;
    std::size_t remaining;
  } cases[] = {
      {{}, 1, 0, 0},
      {{0x00}, 2, 0, 0},
      {{0x00, 0x03, 0xAA}, 5, 0, 0},
      {{0x00, 0x00}, 0, 0, 0},
      {{0x00, 0x00, 7, 8, 9}, 0, 0, 3},
      {{0x00, 0x02, 1, 2, 9}, 0, 2, 1},
  };
  for (const auto& c : cases) {
    auto step = decode_response_prefix(c.input);
    ASSERT_TRUE(step);
    if (c.need) {
      ASSERT_FALSE(step->complete());
      EXPECT_EQ(std::get<ResponsePrefix::NeedMore>(step->step).total, c.need);
    } else {
      ASSERT_TRUE(step->complete());
      const auto& done = std::get<ResponsePrefix::Complete>(step->step);
      EXPECT_EQ(done.addons.size(), c.addons);
      EXPECT_EQ(done.remaining.size(), c.remaining);
    }
  }
  Bytes payload{0x00, 0x00, 7, 8, 9};
  auto done = decode_response_prefix(payload);
  // The leftover payload is a view into the caller's buffer, starting right after the 2-byte
  // prefix.
  EXPECT_EQ(std::get<ResponsePrefix::Complete>(done->step).remaining.data(), payload.data() + 2);
  Bytes wrong{0x01};
  auto bad = decode_response_prefix(wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(message(bad.error()), "VLESS response version does not match the request");
}

}  // namespace
}  // namespace qc::vless

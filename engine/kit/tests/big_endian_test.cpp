#include "kit/big_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace qc::kit {
namespace {

// Each width read and written at an odd offset, between guard bytes that
// must stay as they were; high bits set so a sign or width slip shows.
TEST(BigEndian, EachWidthReadsAndWritesExactlyItsBytesInNetworkOrder) {
  struct Case {
    std::size_t width;
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {2, 0x0000, {0x00, 0x00}},
      {2, 0x8001, {0x80, 0x01}},
      {2, 0xfffe, {0xff, 0xfe}},
      {3, 0x800102, {0x80, 0x01, 0x02}},
      {3, 0xffffff, {0xff, 0xff, 0xff}},
      {4, 0x80010203, {0x80, 0x01, 0x02, 0x03}},
      {4, 0xfffefdfc, {0xff, 0xfe, 0xfd, 0xfc}},
      {8, 0x8001020304050607, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
      {8, 0xfffefdfcfbfaf9f8, {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8}},
  };
  constexpr std::uint8_t kGuard = 0x5a;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " value " << std::hex << c.value);
    std::array<std::uint8_t, 11> read{};
    read.fill(kGuard);
    std::copy(c.bytes.begin(), c.bytes.end(), read.begin() + 1);
    std::array<std::uint8_t, 11> written{};
    written.fill(kGuard);
    switch (c.width) {
      case 2:
        EXPECT_EQ(load_be16(read.data() + 1), c.value);
        store_be16(written.data() + 1, static_cast<std::uint16_t>(c.value));
        break;
      case 3:
        EXPECT_EQ(load_be24(read.data() + 1), c.value);
        store_be24(written.data() + 1, static_cast<std::uint32_t>(c.value));
        break;
      case 4:
        EXPECT_EQ(load_be32(read.data() + 1), c.value);
        store_be32(written.data() + 1, static_cast<std::uint32_t>(c.value));
        break;
      case 8:
        EXPECT_EQ(load_be64(read.data() + 1), c.value);
        store_be64(written.data() + 1, c.value);
        break;
    }
    EXPECT_EQ(written, read);  // the same bytes, and the guards untouched
  }
}

}  // namespace
}  // namespace qc::kit

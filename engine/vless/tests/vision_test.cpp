/*
 * Covers Vision padding framing in both directions. The encoder wraps content and random padding
 * behind a five-byte header and puts the user id before the first frame only. The decoder strips
 * those frames from a byte stream that arrives in arbitrary pieces. Frames are built by hand so
 * that buffering, the switch to raw passthrough, errors and the receive limit can be checked
 * against exact byte counts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vless/vision.h"

namespace qc::vless {
namespace {

using Bytes = std::vector<std::uint8_t>;

UserId test_id() { return *UserId::parse("00112233-4455-6677-8899-aabbccddeeff"); }

// Wire form: an optional 16 id bytes, then a command, big-endian 16-bit content and padding
// lengths, the content, and padding filled with 0xEE. For example, three content bytes and four
// padding bytes with the id give 16 + 5 + 3 + 4 = 28.
Bytes frame(bool with_id, std::uint8_t command, const Bytes& content, std::size_t padding) {
  Bytes out;
  const UserId id = test_id();
  if (with_id) out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.push_back(command);
  out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, 0xEE);
  return out;
}

// A randomness source that always reports failure, for the case where padding needs entropy.
bool failing_random(std::span<std::uint8_t>) noexcept { return false; }

TEST(VisionEncoder, FirstFrameCarriesUserIdLaterFramesDoNot) {
  VisionEncoder encoder(test_id());
  auto first = encoder.encode(0, {}, 256);
  ASSERT_TRUE(first);
  // 16 id bytes, 5 header bytes and 256 padding bytes; the header reads command 0, content length
  // 0 and padding length 0x0100.
  ASSERT_EQ(first->size(), 277u);
  EXPECT_EQ(0, std::memcmp(first->data(), test_id().bytes().data(), 16));
  EXPECT_EQ(Bytes(first->begin() + 16, first->begin() + 21), (Bytes{0x00, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_FALSE(encoder.padding_ended());

  Bytes five{1, 2, 3, 4, 5};
  auto second = encoder.encode(1, five, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (Bytes{0x01, 0x00, 0x05, 0x00, 0x00, 1, 2, 3, 4, 5}));
  // Command 1 ends the padding phase, and any frame after it is refused.
  EXPECT_TRUE(encoder.padding_ended());

  auto after = encoder.encode(0, {}, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(message(after.error()), "Vision frame was emitted after the padding phase ended");
}

TEST(VisionEncoder, WireLimitsAndFailuresLeaveStateUnchanged) {
  VisionEncoder encoder(test_id());
  auto big_padding = encoder.encode(0, {}, 65536);
  ASSERT_FALSE(big_padding);
  EXPECT_EQ(message(big_padding.error()), "Vision content or padding exceeds the wire limit");
  Bytes too_much(65536, 7);
  auto big_content = encoder.encode(0, too_much, 0);
  ASSERT_FALSE(big_content);
  EXPECT_EQ(big_content.error(), VisionError::ContentOrPaddingTooLarge);
  // Both oversized calls fail before state changes, so the next frame still carries the id.
  EXPECT_TRUE(encoder.first_frame());

  Bytes max_content(65535, 7);
  auto max = encoder.encode(0, max_content, 65535);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 16u + 5 + 65535 + 65535);

  VisionEncoder broken(test_id(), failing_random);
  auto no_random = broken.encode(0, {}, 1);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(message(no_random.error()), "secure randomness is unavailable");
  EXPECT_TRUE(broken.first_frame());
  // Zero padding draws no random bytes, so the failing source does not matter here.
  EXPECT_TRUE(broken.encode(0, {}, 0));  // no padding: no entropy needed
}

TEST(VisionDecoder, ByteByByteFirstFrame) {
  VisionDecoder decoder(test_id());
  Bytes wire = frame(true, 0, {9, 8, 7}, 4);
  ASSERT_EQ(wire.size(), 28u);
  // Every byte but the last leaves the frame incomplete and yields nothing; the padding is
  // dropped, so the final byte releases only the content.
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    auto out = decoder.ingest(std::span(&wire[i], 1));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty()) << i;
  }
  auto last = decoder.ingest(std::span(&wire.back(), 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Bytes{9, 8, 7}));
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(VisionDecoder, ForeignUserIdSwitchesToPassthrough) {
  VisionDecoder decoder(test_id());
  Bytes plain(30, 0x41);
  // Thirty bytes that do not begin with the expected id are handed on whole, and later input, even
  // zeros, also passes unchanged.
  auto out = decoder.ingest(plain);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, plain);
  EXPECT_FALSE(decoder.direct());
  Bytes later{0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*decoder.ingest(later), later);
}

TEST(VisionDecoder, DirectCommandPassesTheRestThrough) {
  VisionDecoder decoder(test_id());
  Bytes wire = frame(true, 2, {1, 2}, 3);
  Bytes tail{10, 11, 12, 13, 14, 15, 16};
  wire.insert(wire.end(), tail.begin(), tail.end());
  auto out = decoder.ingest(wire);
  ASSERT_TRUE(out);
  // Command 2 releases its content, drops its padding and passes the trailing raw bytes through in
  // the same call.
  EXPECT_EQ(*out, (Bytes{1, 2, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_TRUE(decoder.direct());
  Bytes more{0xFF, 0x00};
  EXPECT_EQ(*decoder.ingest(more), more);
}

TEST(VisionDecoder, EndCommandIsNotDirect) {
  VisionDecoder decoder(test_id());
  Bytes wire = frame(true, 0, {1}, 0);
  Bytes end = frame(false, 1, {2}, 2);
  wire.insert(wire.end(), end.begin(), end.end());
  auto out = decoder.ingest(wire);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Bytes{1, 2}));
  // Command 1 also stops deframing, but unlike command 2 it leaves direct unset.
  EXPECT_TRUE(decoder.passthrough());
  EXPECT_FALSE(decoder.direct());
}

TEST(VisionDecoder, InvalidCommandDropsThisCallsPayload) {
  VisionDecoder decoder(test_id());
  Bytes wire = frame(true, 0, {1, 2}, 0);
  Bytes bad = frame(false, 3, {}, 0);
  wire.insert(wire.end(), bad.begin(), bad.end());
  auto out = decoder.ingest(wire);
  ASSERT_FALSE(out);
  EXPECT_EQ(message(out.error()), "Vision command is invalid");
  // The error also discards the output already decoded from the valid first frame, and the bad
  // frame's five bytes stay buffered.
  EXPECT_EQ(decoder.buffered(), bad.size());
}

TEST(VisionDecoder, StrayTailStaysBuffered) {
  VisionDecoder decoder(test_id());
  Bytes wire = frame(true, 0, {5, 6}, 1);
  wire.insert(wire.end(), {0x00, 0x00, 0x01, 0x00});
  auto out = decoder.ingest(wire);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (Bytes{5, 6}));
  // The four leftover bytes are part of a five-byte header, so they wait for the next call.
  EXPECT_EQ(decoder.buffered(), 4u);
  Bytes rest{0x00, 0x42};  // completes "cmd 0, C=1, P=0, 0x42"
  auto next = decoder.ingest(rest);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (Bytes{0x42}));
}

TEST(VisionDecoder, ReceiveBufferLimit) {
  Bytes head = frame(true, 0, {}, 0);
  head.resize(20);  // header incomplete: stays buffered
  {
    VisionDecoder decoder(test_id());
    ASSERT_TRUE(decoder.ingest(head));
    // The limit covers buffered plus incoming bytes: one byte over fails and leaves the buffer as
    // it was, while exactly the limit is accepted.
    Bytes over(kVisionReceiveLimit - head.size() + 1, 0);
    auto out = decoder.ingest(over);
    ASSERT_FALSE(out);
    EXPECT_EQ(message(out.error()), "Vision receive buffer exceeds the safe limit");
    EXPECT_EQ(decoder.buffered(), head.size());
  }
  {
    VisionDecoder decoder(test_id());
    ASSERT_TRUE(decoder.ingest(head));
    Bytes exact(kVisionReceiveLimit - head.size(), 0);
    EXPECT_TRUE(decoder.ingest(exact));
  }
}

}  // namespace
}  // namespace qc::vless

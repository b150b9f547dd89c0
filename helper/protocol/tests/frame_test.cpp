/*
 * Tests the frame codec. Each frame is a 12-byte header, a 4-byte big-endian body length then an
 * 8-byte id, followed by the body. `FrameDecoder::feed` consumes some bytes per call, reports how
 * many in `used`, and returns an event. `decode_all` keeps feeding the unconsumed rest of each
 * piece and snapshots id, body and declared length after every event but NeedMore. The tests check
 * that results do not depend on read sizes, that the body limit is inclusive, that oversized
 * bodies are skipped, and that the fatal state persists.
 */
#include "helper/protocol/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/protocol/constants.h"

namespace qv::helper {
namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The body is copied into a string, so later calls to `feed` cannot change a recorded event.
struct Seen {
  FrameDecoder::Event event;
  uint64_t id;
  std::string body;
  uint32_t length;
};

// Feeds `stream` in pieces of `chunk` bytes and records every event.
std::vector<Seen> decode_all(const std::string& stream, std::size_t chunk, std::size_t max_body = kMaxMessageBytes) {
  FrameDecoder decoder(max_body);
  std::vector<Seen> seen;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = std::min(chunk, stream.size() - at);
    std::span<const uint8_t> piece = bytes_of(stream).subspan(at, n);
    while (!piece.empty()) {
      std::size_t used = 0;
      auto event = decoder.feed(piece, used);
      piece = piece.subspan(used);
      // NeedMore means this piece produced no further event, so decoding moves on to the next
      // piece of the stream.
      if (event == FrameDecoder::Event::NeedMore) break;
      // Oversized and Fatal events are recorded too, with whatever id and length the decoder holds
      // at that point.
      seen.push_back({event, decoder.id(), decoder.body(), decoder.declared_length()});
      if (event == FrameDecoder::Event::Fatal) return seen;
    }
    at += n;
  }
  return seen;
}

TEST(FrameCodec, HeaderIsBigEndianLengthThenId) {
  std::string frame = encode_frame(0x0102030405060708ull, "{}");
  // The frame is 12 header bytes plus the 2-byte body `{}`.
  ASSERT_EQ(frame.size(), 14u);
  EXPECT_EQ(frame.substr(0, 12), std::string("\x00\x00\x00\x02\x01\x02\x03\x04\x05\x06\x07\x08", 12));
  EXPECT_EQ(frame.substr(12), "{}");
}

TEST(FrameCodec, DecodesFramesWhateverTheReadSizes) {
  const std::string stream = encode_frame(1, R"({"action":"ping"})") + encode_frame(2, "") +
                             encode_frame(UINT64_MAX, std::string(5000, 'x'));
  // With chunk 1, every header field is split; 12 ends a piece exactly at the first header's end,
  // and 13 ends it one byte into the body.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{12}, std::size_t{13}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    auto seen = decode_all(stream, chunk);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].id, 1u);
    EXPECT_EQ(seen[0].body, R"({"action":"ping"})");
    EXPECT_EQ(seen[1].id, 2u);
    EXPECT_EQ(seen[1].body, "");
    EXPECT_EQ(seen[2].id, UINT64_MAX);
    EXPECT_EQ(seen[2].body.size(), 5000u);
    for (auto& s : seen) EXPECT_EQ(s.event, FrameDecoder::Event::Frame);
  }
}

TEST(FrameCodec, LimitIsInclusiveAndOversizedBodiesAreSkipped) {
  struct Case {
    std::size_t length;
    FrameDecoder::Event expected;
  };
  const Case cases[] = {
      {kMaxMessageBytes, FrameDecoder::Event::Frame},
      {kMaxMessageBytes + 1, FrameDecoder::Event::Oversized},
      {kMaxSkippableBytes, FrameDecoder::Event::Oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Frame 8 follows so the test can see whether the decoder resynchronises after skipping frame
    // 7's body.
    const std::string stream = encode_frame(7, std::string(c.length, 'a')) + encode_frame(8, "{}");
    auto seen = decode_all(stream, 65536);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, c.expected);
    EXPECT_EQ(seen[0].id, 7u);
    // The declared length is still reported when the body is discarded.
    EXPECT_EQ(seen[0].length, c.length);
    if (c.expected == FrameDecoder::Event::Oversized) {
      EXPECT_TRUE(seen[0].body.empty());
    }
    // The stream stays in step after the skipped body.
    EXPECT_EQ(seen[1].event, FrameDecoder::Event::Frame);
    EXPECT_EQ(seen[1].id, 8u);
    EXPECT_EQ(seen[1].body, "{}");
  }
}

TEST(FrameCodec, LengthAboveSkipLimitIsFatalForGood) {
  uint8_t header[kFrameHeaderBytes];
  // The length is one past the skip limit, so this body cannot be skipped.
  encode_frame_header({static_cast<uint32_t>(kMaxSkippableBytes + 1), 3}, header);
  std::string stream(reinterpret_cast<char*>(header), sizeof header);
  stream += encode_frame(4, "{}");
  FrameDecoder decoder;
  std::size_t used = 0;
  EXPECT_EQ(decoder.feed(bytes_of(stream), used), FrameDecoder::Event::Fatal);
  // Only the header is consumed before the decoder refuses.
  EXPECT_EQ(used, kFrameHeaderBytes);
  // The valid frame 4 that follows is still refused, so Fatal persists once reached.
  EXPECT_EQ(decoder.feed(bytes_of(stream).subspan(used), used), FrameDecoder::Event::Fatal);
}

}  // namespace
}  // namespace qv::helper

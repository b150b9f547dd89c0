#pragma once
// Frame codec of the helper socket. Every message in both directions is
//   4-byte big-endian body length | 8-byte big-endian request id | body
// where the body is the UTF-8 JSON text. The daemon echoes the id in its reply,
// so replies may come out of order.
//
// FrameDecoder is incremental and bounded: it never buffers more than one
// admissible body (kMaxMessageBytes). A body above that limit is skipped as it
// arrives and reported once as Oversized; a declared length above
// kMaxSkippableBytes is Fatal and the caller closes the connection.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::helper {

inline constexpr std::size_t kFrameHeaderBytes = 12;

struct FrameHeader {
  uint32_t length = 0;
  uint64_t id = 0;
};

void encode_frame_header(const FrameHeader& header, uint8_t out[kFrameHeaderBytes]);
FrameHeader decode_frame_header(const uint8_t in[kFrameHeaderBytes]);

// Header followed by the body. The caller keeps the body within its limit.
std::string encode_frame(uint64_t id, std::string_view body);

class FrameDecoder {
 public:
  enum class Event {
    NeedMore,   // everything given so far is consumed
    Frame,      // a complete admissible frame: id() and body()
    Oversized,  // a frame over the limit was skipped completely: id() and declared_length()
    Fatal,      // declared length over kMaxSkippableBytes; the stream is unusable
  };

  explicit FrameDecoder(std::size_t max_body = 1048576);

  // Consumes bytes from `input` until an event other than NeedMore happens or the
  // input is used up; `consumed` tells how many bytes were taken. Call again with
  // the rest after handling the event. After Fatal every call answers Fatal.
  Event feed(std::span<const uint8_t> input, std::size_t& consumed);

  // True when no frame has been started since the last event.
  bool between_frames() const { return state_ == State::Header && header_have_ == 0; }

  uint64_t id() const { return header_.id; }
  uint32_t declared_length() const { return header_.length; }
  // The body of the last Frame event; valid until the next feed.
  const std::string& body() const { return body_; }

 private:
  enum class State { Header, Body, Skip, Failed };
  std::size_t max_body_;
  State state_ = State::Header;
  uint8_t header_bytes_[kFrameHeaderBytes] = {};
  std::size_t header_have_ = 0;
  FrameHeader header_;
  std::string body_;
  std::size_t skip_left_ = 0;
};

}  // namespace qv::helper

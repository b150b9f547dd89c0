/*
 * Encodes and decodes the 12-byte frame header and runs FrameDecoder's state machine. feed moves
 * through Header, Body and Skip as bytes arrive. It gathers header bytes until twelve are held,
 * then either fails, skips an oversized body or collects the body. It returns at each event with
 * `consumed` set, so the caller resumes with the rest of the input; Failed never changes.
 */
#include "helper/protocol/frame.h"

#include <algorithm>

#include "helper/protocol/constants.h"

namespace qv::helper {

void encode_frame_header(const FrameHeader& header, uint8_t out[kFrameHeaderBytes]) {
  // The most significant byte goes first: a length of 300 (0x12C) becomes 00 00 01 2C.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(header.length >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(header.id >> (56 - 8 * i));
}

FrameHeader decode_frame_header(const uint8_t in[kFrameHeaderBytes]) {
  FrameHeader header;
  // Each byte is shifted in from the right, which reverses encode_frame_header.
  for (int i = 0; i < 4; ++i) header.length = (header.length << 8) | in[i];
  for (int i = 0; i < 8; ++i) header.id = (header.id << 8) | in[4 + i];
  return header;
}

std::string encode_frame(uint64_t id, std::string_view body) {
  std::string out(kFrameHeaderBytes + body.size(), '\0');
  // The size is cast to 32 bits, so a body of 4 GiB or more would get a wrong length.
  FrameHeader header{static_cast<uint32_t>(body.size()), id};
  encode_frame_header(header, reinterpret_cast<uint8_t*>(out.data()));
  std::copy(body.begin(), body.end(), out.begin() + kFrameHeaderBytes);
  return out;
}

FrameDecoder::FrameDecoder(std::size_t max_body) : max_body_(max_body) {}

FrameDecoder::Event FrameDecoder::feed(std::span<const uint8_t> input, std::size_t& consumed) {
  consumed = 0;
  if (state_ == State::Failed) return Event::Fatal;
  while (true) {
    switch (state_) {
      case State::Header: {
        // The previous body is cleared only when a new header starts, so body() stays readable
        // after a Frame event is returned.
        if (header_have_ == 0) body_.clear();
        std::size_t take = std::min(kFrameHeaderBytes - header_have_, input.size() - consumed);
        std::copy_n(input.data() + consumed, take, header_bytes_ + header_have_);
        header_have_ += take;
        consumed += take;
        if (header_have_ < kFrameHeaderBytes) return Event::NeedMore;
        header_have_ = 0;
        header_ = decode_frame_header(header_bytes_);
        // This test comes before the max_body_ test, so lengths above max_body_ up to
        // kMaxSkippableBytes are skipped and larger ones end the stream.
        if (header_.length > kMaxSkippableBytes) {
          state_ = State::Failed;
          return Event::Fatal;
        }
        if (header_.length > max_body_) {
          // break leaves only the switch; the loop goes on into Skip with the same input.
          state_ = State::Skip;
          skip_left_ = header_.length;
          break;
        }
        body_.reserve(header_.length);
        state_ = State::Body;
        // A zero-length frame is reported at once with an empty body.
        if (header_.length == 0) {
          state_ = State::Header;
          return Event::Frame;
        }
        break;
      }
      case State::Body: {
        std::size_t take = std::min<std::size_t>(header_.length - body_.size(), input.size() - consumed);
        body_.append(reinterpret_cast<const char*>(input.data() + consumed), take);
        consumed += take;
        if (body_.size() < header_.length) return Event::NeedMore;
        state_ = State::Header;
        return Event::Frame;
      }
      case State::Skip: {
        std::size_t take = std::min(skip_left_, input.size() - consumed);
        skip_left_ -= take;
        consumed += take;
        if (skip_left_ > 0) return Event::NeedMore;
        state_ = State::Header;
        // id() and declared_length() still hold the header of the skipped frame.
        return Event::Oversized;
      }
      case State::Failed:
        return Event::Fatal;
    }
  }
}

}  // namespace qv::helper

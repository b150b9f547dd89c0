/*
 * Builds and parses Vision frames. VisionEncoder::encode returns one frame per call, puts the user
 * id in front only on the first, and ends the padding phase after any command other than continue.
 * VisionDecoder::ingest buffers chunks of any size, strips headers and padding, and switches to
 * passthrough after the first complete frame whose command is not continue, or at once when the
 * first 16 bytes differ from the user id.
 */
#include "vless/vision.h"

#include <cstring>

#include "kit/big_endian.h"

namespace qc::vless {

std::string_view message(VisionError error) noexcept {
  switch (error) {
    case VisionError::InvalidCommand: return "Vision command is invalid";
    case VisionError::ContentOrPaddingTooLarge: return "Vision content or padding exceeds the wire limit";
    case VisionError::FrameAfterPaddingEnded: return "Vision frame was emitted after the padding phase ended";
    case VisionError::RandomnessUnavailable: return "secure randomness is unavailable";
    case VisionError::PeerUserIdMismatch: return "Vision peer user id does not match";
    case VisionError::ReceiveBufferTooLarge: return "Vision receive buffer exceeds the safe limit";
  }
  return "Vision error";
}

Expected<std::vector<std::uint8_t>, VisionError> VisionEncoder::encode(std::uint8_t command,
                                                                       std::span<const std::uint8_t> content,
                                                                       std::size_t padding_length) {
  // The size limit is checked before any randomness is drawn, so an oversized request costs no
  // random bytes.
  if (padding_length > kVisionMaxPadding) return unexpected(VisionError::ContentOrPaddingTooLarge);
  // Padding is drawn before the state checks, as the wire format's reference
  // behaviour does; on a later failure the bytes are simply discarded.
  std::vector<std::uint8_t> padding(padding_length);
  // random_ fills the vector and returns false when it cannot. An empty padding skips the call.
  if (padding_length != 0 && !random_(padding)) return unexpected(VisionError::RandomnessUnavailable);
  // The state checks come after drawing but before any field changes, so a failed call keeps
  // first_frame_ and still allows the user id on the next frame.
  if (padding_ended_) return unexpected(VisionError::FrameAfterPaddingEnded);
  if (content.size() > kVisionMaxContent) return unexpected(VisionError::ContentOrPaddingTooLarge);

  // A 5-byte header (command, 2-byte C, 2-byte P), plus 16 for the id on the first frame. Example:
  // first frame, 10 content bytes, 20 padding bytes: 16 + 5 + 10 + 20 = 51.
  std::size_t size = content.size() + padding_length + 5 + (first_frame_ ? 16 : 0);
  std::vector<std::uint8_t> frame;
  frame.reserve(size);
  if (first_frame_) frame.insert(frame.end(), user_id_.bytes().begin(), user_id_.bytes().end());
  frame.push_back(command);
  // Lengths are big-endian 16-bit values. Both limits are 65535, so two bytes always hold them.
  frame.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(content.size()));
  frame.push_back(static_cast<std::uint8_t>(padding_length >> 8));
  frame.push_back(static_cast<std::uint8_t>(padding_length));
  frame.insert(frame.end(), content.begin(), content.end());
  frame.insert(frame.end(), padding.begin(), padding.end());

  first_frame_ = false;
  // Both End and Direct close the padding phase. Every later encode then fails with
  // FrameAfterPaddingEnded.
  if (command != kVisionCommandContinue) padding_ended_ = true;
  return frame;
}

Expected<std::vector<std::uint8_t>, VisionError> VisionDecoder::ingest(std::span<const std::uint8_t> bytes) {
  if (passthrough_) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  // The limit is checked before appending, so a rejected chunk leaves the buffer as it was.
  if (buffer_.size() + bytes.size() > kVisionReceiveLimit) return unexpected(VisionError::ReceiveBufferTooLarge);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());

  // The first frame needs the 16-byte id plus the 5-byte header before anything can be decided.
  std::size_t header = expect_user_id_ ? 21 : 5;
  std::vector<std::uint8_t> payload;
  // A short input is kept and an empty payload is returned. The caller feeds more bytes later.
  if (buffer_.size() < header) return payload;

  // The id is compared only while it is still expected. A mismatch hands back the raw buffered
  // bytes, the id bytes included.
  if (expect_user_id_ && std::memcmp(buffer_.data(), user_id_.bytes().data(), 16) != 0) {
    // The peer does not speak Vision: everything is plain from here on.
    expect_user_id_ = false;
    passthrough_ = true;
    payload.swap(buffer_);
    return payload;
  }

  std::size_t pos = 0;  // start of the current frame inside buffer_
  for (;;) {
    // at is the command byte: it follows the id only in the first frame.
    std::size_t at = pos + (expect_user_id_ ? 16 : 0);
    std::uint8_t command = buffer_[at];
    if (command > kVisionCommandDirect) {
      // Frames decoded in this call are gone from the buffer with their payload.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
      return unexpected(VisionError::InvalidCommand);
    }
    std::size_t content = kit::load_be16(&buffer_[at + 1]);
    std::size_t padding = kit::load_be16(&buffer_[at + 3]);
    std::size_t frame_end = at + 5 + content + padding;
    // The frame is incomplete. Everything from pos stays buffered for the next call.
    if (buffer_.size() < frame_end) break;
    payload.insert(payload.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at + 5),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(at + 5 + content));
    pos = frame_end;
    // After the first complete frame, later frames carry only the 5-byte header.
    expect_user_id_ = false;
    if (command != kVisionCommandContinue) {
      passthrough_ = true;
      direct_ = command == kVisionCommandDirect;
      // Bytes after an ending frame are already plain, so they are returned together with this
      // frame's content.
      payload.insert(payload.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos), buffer_.end());
      buffer_.clear();
      return payload;
    }
    // Fewer than 5 bytes remain, so the next header cannot be read. This check keeps the reads at
    // at + 1 through at + 4 inside the buffer.
    if (buffer_.size() - pos < 5) break;
  }
  // Drops the fully decoded frames and keeps a trailing partial frame.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return payload;
}

}  // namespace qc::vless

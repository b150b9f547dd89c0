#pragma once
// XTLS Vision padding frames: the first frames of a stream are wrapped with a
// command, a content length and random padding so their sizes say nothing; once
// either side ends the padding phase the stream continues as plain bytes.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kit/expected.h"
#include "reality/secure_random.h"
#include "vless/user_id.h"

namespace qc::vless {

enum class VisionError {
  InvalidCommand,
  ContentOrPaddingTooLarge,
  FrameAfterPaddingEnded,
  RandomnessUnavailable,
  PeerUserIdMismatch,
  ReceiveBufferTooLarge,
};

std::string_view message(VisionError error) noexcept;

inline constexpr std::uint8_t kVisionCommandContinue = 0;
inline constexpr std::uint8_t kVisionCommandEnd = 1;
inline constexpr std::uint8_t kVisionCommandDirect = 2;
inline constexpr std::size_t kVisionMaxContent = 65535;
inline constexpr std::size_t kVisionMaxPadding = 65535;
inline constexpr std::size_t kVisionReceiveLimit = 0x40000;

class VisionEncoder {
 public:
  explicit VisionEncoder(const UserId& user_id, reality::RandomSource random = reality::fill_secure_random)
      : user_id_(user_id), random_(random) {}

  // One frame: [user id on the first frame] command, C, P, content, padding.
  // An error leaves the encoder unchanged.
  Expected<std::vector<std::uint8_t>, VisionError> encode(std::uint8_t command,
                                                          std::span<const std::uint8_t> content,
                                                          std::size_t padding_length);

  bool first_frame() const noexcept { return first_frame_; }
  bool padding_ended() const noexcept { return padding_ended_; }

 private:
  bool first_frame_ = true;
  bool padding_ended_ = false;
  UserId user_id_;
  reality::RandomSource random_;
};

class VisionDecoder {
 public:
  explicit VisionDecoder(const UserId& user_id) : user_id_(user_id) {}

  // Feeds the next received bytes (any split) and returns the payload that
  // became available. After the peer's last padded frame everything passes
  // through unchanged.
  Expected<std::vector<std::uint8_t>, VisionError> ingest(std::span<const std::uint8_t> bytes);

  bool direct() const noexcept { return direct_; }
  bool passthrough() const noexcept { return passthrough_; }
  std::size_t buffered() const noexcept { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
  UserId user_id_;
  bool expect_user_id_ = true;
  bool passthrough_ = false;
  bool direct_ = false;
};

}  // namespace qc::vless

#pragma once
// One proxied stream: the VLESS response prefix and the server's Vision frames
// on the way in (then plain bytes, possibly straight from the socket after the
// direct command), one padded frame then plain bytes on the way out.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contract/connection_counters.h"
#include "kit/expected.h"
#include "reality/tls_stream.h"
#include "vless/runtime_error.h"
#include "vless/vision.h"

namespace qc::vless {

class VlessRealityVisionStream {
 public:
  VlessRealityVisionStream(reality::RealityTlsStream::Ptr tls, const UserId& user_id, VisionEncoder encoder,
                           std::shared_ptr<contract::ConnectionCounters> counters, std::size_t initial_padding_bytes,
                           bool counts_payload);

  // Payload bytes placed at the start of `buffer`; 0 when the server ended the
  // stream (or `buffer` is empty). Abandoning a read loses nothing.
  boost::asio::awaitable<Expected<std::size_t, VlessRealityVisionRuntimeError>> read(std::span<std::uint8_t> buffer);
  // The first write goes out in one padded frame that ends the padding phase.
  boost::asio::awaitable<Expected<void, VlessRealityVisionRuntimeError>> write_all(std::span<const std::uint8_t> bytes);
  // At most 16384 bytes for a TLS connection that uses this stream as its
  // transport; an abandoned frame is finished by the next call.
  boost::asio::awaitable<Expected<std::size_t, VlessRealityVisionRuntimeError>> write_relay(
      std::span<const std::uint8_t> bytes);
  // close_notify, flush, then the transport's half-close. The stream is done after it.
  boost::asio::awaitable<Expected<void, VlessRealityVisionRuntimeError>> close();

  bool counts_payload() const noexcept { return counts_payload_; }
  bool raw_read_mode() const noexcept { return tls_->raw_read_mode(); }
  std::string debug_string() const;

 private:
  Expected<void, VlessRealityVisionRuntimeError> ingest_vision_payload(std::span<const std::uint8_t> bytes);

  struct PendingWrite {
    std::vector<std::uint8_t> frame;
    std::size_t written = 0;
    std::size_t payload = 0;
  };

  reality::RealityTlsStream::Ptr tls_;
  VisionDecoder vision_decoder_;
  std::vector<std::uint8_t> response_prefix_;
  std::vector<std::uint8_t> prefetched_;
  std::optional<PendingWrite> pending_write_;
  std::shared_ptr<contract::ConnectionCounters> counters_;
  std::size_t prefetched_position_ = 0;
  std::size_t initial_padding_bytes_;
  VisionEncoder vision_encoder_;
  bool response_started_ = false;
  bool counts_payload_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace qc::vless

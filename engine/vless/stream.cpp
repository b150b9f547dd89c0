/*
 * Carries one proxied connection over a REALITY TLS stream. Reading first gathers the VLESS
 * response prefix, then runs every later byte through the Vision decoder into a prefetch buffer
 * that read hands out; once the decoder reports direct mode, TLS switches to raw reads. Writing
 * wraps bytes in Vision frames until the encoder's padding ends, then sends them plain.
 * write_relay sends at most one chunk per call and can resume, which RelayTransport relies on.
 * Overhead is always counted; payload only when counts_payload_ is set.
 */
#include "vless/stream.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "vless/request.h"

namespace qc::vless {

namespace asio = boost::asio;
using Error = VlessRealityVisionRuntimeError;

namespace {
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kRelayChunk = 16384;
constexpr std::size_t kResponsePrefixLimit = 65536;
}  // namespace

VlessRealityVisionStream::VlessRealityVisionStream(reality::RealityTlsStream::Ptr tls, const UserId& user_id,
                                                   VisionEncoder encoder,
                                                   std::shared_ptr<contract::ConnectionCounters> counters,
                                                   std::size_t initial_padding_bytes, bool counts_payload)
    : tls_(std::move(tls)),
      vision_decoder_(user_id),
      counters_(std::move(counters)),
      initial_padding_bytes_(initial_padding_bytes),
      vision_encoder_(std::move(encoder)),
      counts_payload_(counts_payload) {}

asio::awaitable<Expected<std::size_t, Error>> VlessRealityVisionStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    // Prefetched plaintext is served first. The buffer is cleared once fully read, so it does not
    // grow across calls.
    if (prefetched_.size() > prefetched_position_) {
      std::size_t n = std::min(buffer.size(), prefetched_.size() - prefetched_position_);
      std::memcpy(buffer.data(), prefetched_.data() + prefetched_position_, n);
      prefetched_position_ += n;
      if (prefetched_position_ == prefetched_.size()) {
        prefetched_.clear();
        prefetched_position_ = 0;
      }
      if (counts_payload_) counters_->record_downlink(n);
      co_return n;
    }
    if (scratch_.size() != kReadChunk) scratch_.resize(kReadChunk);
    auto got = co_await tls_->read(scratch_);
    if (!got) co_return unexpected(Error(got.error()));
    // A zero-byte TLS read is end of stream and is passed through as 0, even if prefix bytes are
    // still held.
    if (*got == 0) co_return std::size_t{0};
    std::span<const std::uint8_t> bytes(scratch_.data(), *got);
    if (response_started_) {
      if (auto ingested = ingest_vision_payload(bytes); !ingested) co_return unexpected(ingested.error());
      // Decoding may yield no plaintext yet. The loop reads again rather than returning 0, which
      // callers would take as end of stream.
      continue;
    }
    response_prefix_.insert(response_prefix_.end(), bytes.begin(), bytes.end());
    if (response_prefix_.size() > kResponsePrefixLimit) co_return unexpected(Error(Error::Kind::ResponsePrefixTooLarge));
    auto step = decode_response_prefix(response_prefix_);
    if (!step) co_return unexpected(Error(step.error()));
    if (!step->complete()) continue;
    const auto& done = std::get<ResponsePrefix::Complete>(step->step);
    counters_->record_protocol_overhead(2 + done.addons.size());
    response_started_ = true;
    // remaining points into response_prefix_, so it is copied before the clear below invalidates
    // it.
    std::vector<std::uint8_t> remaining(done.remaining.begin(), done.remaining.end());
    response_prefix_.clear();
    if (!remaining.empty()) {
      if (auto ingested = ingest_vision_payload(remaining); !ingested) co_return unexpected(ingested.error());
    }
  }
}

Expected<void, Error> VlessRealityVisionStream::ingest_vision_payload(std::span<const std::uint8_t> bytes) {
  auto payload = vision_decoder_.ingest(bytes);
  if (!payload) return unexpected(Error(payload.error()));
  prefetched_.insert(prefetched_.end(), payload->begin(), payload->end());
  if (vision_decoder_.direct()) {
    // The server switched to direct mode: what TLS still holds is the last
    // plaintext; everything after comes from the raw socket.
    auto drained = tls_->switch_to_raw_read();
    if (!drained) return unexpected(Error(drained.error()));
    if (!drained->empty()) {
      // The drained plaintext is decoded like any other and appended after this call's payload,
      // keeping byte order.
      auto passed = vision_decoder_.ingest(*drained);
      if (!passed) return unexpected(Error(passed.error()));
      prefetched_.insert(prefetched_.end(), passed->begin(), passed->end());
    }
  }
  return {};
}

asio::awaitable<Expected<void, Error>> VlessRealityVisionStream::write_all(std::span<const std::uint8_t> bytes) {
  if (vision_encoder_.padding_ended()) {
    auto written = co_await tls_->write_all(bytes);
    if (!written) co_return unexpected(Error(written.error()));
    if (counts_payload_) counters_->record_uplink(bytes.size());
    co_return Expected<void, Error>();
  }
  // Until the encoder reports padding ended, each write becomes one Vision frame with the end
  // command.
  auto frame = vision_encoder_.encode(kVisionCommandEnd, bytes, initial_padding_bytes_);
  if (!frame) co_return unexpected(Error(frame.error()));
  auto written = co_await tls_->write_all(*frame);
  if (!written) co_return unexpected(Error(written.error()));
  if (counts_payload_) counters_->record_uplink(bytes.size());
  // Overhead is the frame size minus the payload: a 100-byte write framed into 160 bytes adds 60.
  counters_->record_protocol_overhead(frame->size() - bytes.size());
  co_return Expected<void, Error>();
}

asio::awaitable<Expected<std::size_t, Error>> VlessRealityVisionStream::write_relay(std::span<const std::uint8_t> bytes) {
  // A new frame is built only when none is pending. Otherwise this call resumes the earlier frame
  // and does not read its bytes argument.
  if (!pending_write_) {
    if (bytes.empty()) co_return std::size_t{0};
    // At most 16384 payload bytes go per call. A 40000-byte span reports 16384 written, and the
    // caller sends the rest.
    std::size_t n = std::min(bytes.size(), kRelayChunk);
    PendingWrite pending;
    pending.payload = n;
    if (vision_encoder_.padding_ended()) {
      pending.frame.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      auto frame = vision_encoder_.encode(kVisionCommandEnd, bytes.first(n), initial_padding_bytes_);
      if (!frame) co_return unexpected(Error(frame.error()));
      pending.frame = std::move(*frame);
    }
    pending_write_ = std::move(pending);
  }
  // Flushing before each queue frees room in the TLS layer. A zero-byte take is treated as a write
  // failure, so the loop cannot spin.
  while (pending_write_->written < pending_write_->frame.size()) {
    auto flushed = co_await tls_->flush_tls();
    if (!flushed) co_return unexpected(Error(flushed.error()));
    auto taken = tls_->queue_plaintext(std::span<const std::uint8_t>(pending_write_->frame).subspan(pending_write_->written));
    if (!taken || *taken == 0)
      co_return unexpected(Error(reality::RealityError(reality::RealityErrorKind::PlaintextWrite)));
    pending_write_->written += *taken;
  }
  auto flushed = co_await tls_->flush_tls();
  if (!flushed) co_return unexpected(Error(flushed.error()));
  std::size_t n = pending_write_->payload;
  std::size_t overhead = pending_write_->frame.size() - n;
  // The pending frame is dropped only after every step succeeded; on any error it stays for the
  // next call.
  pending_write_.reset();
  if (counts_payload_) counters_->record_uplink(n);
  counters_->record_protocol_overhead(overhead);
  co_return n;
}

asio::awaitable<Expected<void, Error>> VlessRealityVisionStream::close() {
  auto closed = co_await tls_->close();
  if (!closed) co_return unexpected(Error(closed.error()));
  co_return Expected<void, Error>();
}

std::string VlessRealityVisionStream::debug_string() const {
  std::ostringstream out;
  out << "VlessRealityVisionStream { request_started: true, vision_padding_ended: "
      << (vision_encoder_.padding_ended() ? "true" : "false")
      << ", response_started: " << (response_started_ ? "true" : "false") << ", prefetched_remaining: "
      << (prefetched_.size() > prefetched_position_ ? prefetched_.size() - prefetched_position_ : 0) << ", .. }";
  return out.str();
}

}  // namespace qc::vless

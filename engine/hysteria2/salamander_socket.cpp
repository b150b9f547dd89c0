#include "hysteria2/salamander_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hysteria2/entropy.h"

namespace qc::hysteria2 {

namespace {
class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "salamander"; }
  std::string message(int code) const override {
    switch (static_cast<SalamanderSocketError>(code)) {
      case SalamanderSocketError::SegmentedSend: return "Salamander does not accept segmented sends";
      case SalamanderSocketError::RandomnessUnavailable: return "Salamander randomness unavailable";
    }
    return "Salamander error";
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    // Segmented sends map to the generic invalid_argument condition. The randomness error stays in
    // this category.
    if (code == static_cast<int>(SalamanderSocketError::SegmentedSend)) {
      return std::make_error_condition(std::errc::invalid_argument);
    }
    return {code, *this};
  }
};
}  // namespace

const std::error_category& salamander_socket_category() noexcept {
  static const Category category;
  return category;
}

std::error_code make_error_code(SalamanderSocketError error) noexcept {
  return {static_cast<int>(error), salamander_socket_category()};
}

std::error_code SalamanderSocket::try_send(const Transmit& transmit) const {
  // Any segment size is refused, even one equal to the whole datagram. Only single datagrams are
  // sent, matching max_transmit_segments of 1.
  if (transmit.segment_size) return SalamanderSocketError::SegmentedSend;
  SalamanderSalt salt;
  if (!fill_secure_random(salt)) return SalamanderSocketError::RandomnessUnavailable;
  std::vector<std::uint8_t> buffer(transmit.contents.size() + kSalamanderSaltBytes);
  key_.obfuscate_into(transmit.contents, salt, buffer.data());
  boost::system::error_code ec;
  inner_->send_to(boost::asio::buffer(buffer), transmit.destination, 0, ec);
  // Rewraps the inner error's value in the generic category.
  if (ec) return std::error_code(ec.value(), std::generic_category());
  return {};
}

void SalamanderSocket::restore_received(std::span<std::uint8_t>* buffers, ReceiveMeta* metas, std::size_t n) const {
  std::vector<std::uint8_t> scratch;
  for (std::size_t k = 0; k < n; ++k) {
    auto buffer = buffers[k];
    ReceiveMeta& meta = metas[k];
    const std::size_t length = meta.len;
    const std::size_t stride = meta.stride;
    // Empty, zero-stride or oversized metadata marks the message empty (len 0, stride 1), and the
    // loop moves to the next one.
    if (length == 0 || stride == 0 || length > buffer.size()) {
      meta.len = 0;
      meta.stride = 1;
      continue;
    }
    std::size_t write = 0;
    std::size_t restored = 0;
    // Each stride-sized segment carries its own salt. Restored bytes are compacted toward the
    // front, and write never passes p. With len 30 and stride 20, the segments are 20 and 10,
    // restoring 12 + 2 = 14 bytes.
    for (std::size_t p = 0; p < length;) {
      std::size_t segment = std::min(stride, length - p);
      // A segment shorter than the salt is dropped entirely and not counted as restored.
      if (segment >= kSalamanderSaltBytes) {
        SalamanderSalt salt;
        std::memcpy(salt.data(), buffer.data() + p, salt.size());
        scratch.assign(buffer.begin() + p + kSalamanderSaltBytes, buffer.begin() + p + segment);
        salamander_xor(scratch, key_.keystream(salt));
        std::copy(scratch.begin(), scratch.end(), buffer.begin() + write);
        write += scratch.size();
        ++restored;
      }
      p += segment;
    }
    meta.len = write;
    // With several restored segments, each lost 8 salt bytes, so the stride becomes stride − 8
    // (30/20 above gives 12). With one or none, the stride is the whole restored length, at least
    // 1.
    meta.stride = restored > 1 ? std::max<std::size_t>(stride - kSalamanderSaltBytes, 1)
                               : std::max<std::size_t>(write, 1);
  }
}

std::string SalamanderSocket::debug_string() const {
  return "SalamanderSocket { inner: UdpSocket, key: " + key_.debug_string() + " }";
}

}  // namespace qc::hysteria2

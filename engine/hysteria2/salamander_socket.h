#pragma once
// The UDP socket under QUIC when Salamander is on: every datagram sent gets a
// fresh salt and is XORed; every datagram received is restored in place.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

#include "hysteria2/salamander.h"

namespace qc::hysteria2 {

// One datagram (or a segmented batch) handed to the socket by the QUIC layer.
struct Transmit {
  boost::asio::ip::udp::endpoint destination;
  std::span<const std::uint8_t> contents;
  std::optional<std::size_t> segment_size;
  std::optional<boost::asio::ip::address> source;
  std::uint8_t ecn = 0;
};

// Received message metadata: `len` bytes in the buffer, split in segments of `stride`.
struct ReceiveMeta {
  std::size_t len = 0;
  std::size_t stride = 0;
};

enum class SalamanderSocketError {
  SegmentedSend = 1,        // kind "invalid input"
  RandomnessUnavailable,    // kind "other"
};
const std::error_category& salamander_socket_category() noexcept;
std::error_code make_error_code(SalamanderSocketError error) noexcept;

class SalamanderSocket {
 public:
  SalamanderSocket(std::shared_ptr<boost::asio::ip::udp::socket> inner, SalamanderKey key)
      : inner_(std::move(inner)), key_(std::move(key)) {}

  // Obfuscates one datagram and sends it without blocking; the inner socket's
  // error (would-block included) is returned unchanged.
  std::error_code try_send(const Transmit& transmit) const;
  // Restores n received messages in place (the receive half of the socket).
  void restore_received(std::span<std::uint8_t>* buffers, ReceiveMeta* metas, std::size_t n) const;
  void restore_received(std::span<std::uint8_t> buffer, ReceiveMeta& meta) const {
    restore_received(&buffer, &meta, 1);
  }

  std::size_t max_transmit_segments() const noexcept { return 1; }
  const std::shared_ptr<boost::asio::ip::udp::socket>& inner() const noexcept { return inner_; }
  // SalamanderSocket { inner: UdpSocket, key: SalamanderKey([REDACTED]) }
  std::string debug_string() const;

 private:
  std::shared_ptr<boost::asio::ip::udp::socket> inner_;
  SalamanderKey key_;
};

}  // namespace qc::hysteria2

template <>
struct std::is_error_code_enum<qc::hysteria2::SalamanderSocketError> : std::true_type {};

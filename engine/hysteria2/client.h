#pragma once
// The client of one Hysteria 2 endpoint: one current authenticated session
// shared by every proxied TCP stream and UDP datagram, replaced once (for all
// waiting users) when its connection has ended.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "contract/connection_counters.h"
#include "contract/destination.h"
#include "kit/async_mutex.h"
#include "hysteria2/client_config.h"
#include "hysteria2/session.h"
#include "hysteria2/tcp_frames.h"
#include "hysteria2/udp_reassembler.h"

namespace qc::hysteria2 {

// The largest valid TCP response; an incomplete response this long cannot
// become valid any more.
inline constexpr std::size_t kTcpResponseLimit = kMaxTcpResponseBytes;
inline constexpr std::size_t kTcpResponseReadPiece = 2048;

class Hysteria2TcpStream {
 public:
  Hysteria2TcpStream(SharedSession session, std::int64_t stream_id,
                     std::shared_ptr<contract::ConnectionCounters> counters)
      : session_(std::move(session)), stream_id_(stream_id), counters_(std::move(counters)) {}
  Hysteria2TcpStream(Hysteria2TcpStream&& other) noexcept;
  Hysteria2TcpStream& operator=(Hysteria2TcpStream&& other) noexcept;
  Hysteria2TcpStream(const Hysteria2TcpStream&) = delete;
  Hysteria2TcpStream& operator=(const Hysteria2TcpStream&) = delete;
  ~Hysteria2TcpStream();

  // Prefetched bytes first (never mixed with stream bytes in one read), then
  // the QUIC stream; 0 at the end of the server's data. Counts downlink bytes.
  boost::asio::awaitable<Expected<std::size_t, boost::system::error_code>> async_read_some(
      std::span<std::uint8_t> buffer);
  // Bytes accepted (counted as uplink).
  boost::asio::awaitable<Expected<std::size_t, boost::system::error_code>> async_write_some(
      std::span<const std::uint8_t> data);
  boost::asio::awaitable<Expected<void, boost::system::error_code>> async_write_all(
      std::span<const std::uint8_t> data);
  // Finishes the sending direction (the stream's end-of-data mark).
  Expected<void, boost::system::error_code> shutdown_write();

  std::size_t prefetched_remaining() const noexcept {
    return prefetched_position_ < prefetched_.size() ? prefetched_.size() - prefetched_position_ : 0;
  }
  const SharedSession& session() const noexcept { return session_; }
  // Hysteria2TcpStream { prefetched_remaining: N, .. }
  std::string debug_string() const;

 private:
  friend class Hysteria2Client;
  SharedSession session_;
  std::int64_t stream_id_ = -1;
  std::shared_ptr<contract::ConnectionCounters> counters_;
  std::vector<std::uint8_t> prefetched_;
  std::size_t prefetched_position_ = 0;
};

class Hysteria2Client : public std::enable_shared_from_this<Hysteria2Client> {
 public:
  // Validates the configuration and establishes the first session.
  static boost::asio::awaitable<Expected<std::shared_ptr<Hysteria2Client>, Hysteria2RuntimeError>> connect(
      Hysteria2ClientConfig configuration);

  // --- TCP and sessions
  boost::asio::awaitable<Expected<Hysteria2TcpStream, Hysteria2RuntimeError>> open_tcp(
      const contract::Destination& destination);
  boost::asio::awaitable<Expected<Hysteria2TcpStream, Hysteria2RuntimeError>> open_tcp_on(
      SharedSession session, const contract::Destination& destination);
  boost::asio::awaitable<Expected<SharedSession, Hysteria2RuntimeError>> usable_session();
  boost::asio::awaitable<SharedSession> current_session();
  boost::asio::awaitable<Expected<SharedSession, Hysteria2RuntimeError>> reconnect_if_current(SharedSession failed);
  // True when the current session's connection has a close reason.
  bool connection_failed() const noexcept;
  // Closes the current connection with "physical path changed" unless the
  // session lock is held or the connection already ended; never waits.
  bool close_for_path_change();

  // --- UDP
  boost::asio::awaitable<Expected<void, Hysteria2RuntimeError>> send_udp_session(
      std::uint32_t session_id, const contract::Destination& destination, std::span<const std::uint8_t> payload);
  // Never waits: fragments go to the connection back to back.
  Expected<void, Hysteria2RuntimeError> send_udp_on(const SharedSession& session,
                                                    const contract::Destination& destination,
                                                    std::span<const std::uint8_t> payload, std::uint32_t session_id,
                                                    std::uint16_t packet_id);
  boost::asio::awaitable<Expected<ReassembledUdpPacket, Hysteria2RuntimeError>> receive_udp();
  // Takes the next packet id (wrapping from 65535 to 0).
  std::uint16_t next_packet_id() noexcept { return next_packet_id_.fetch_add(1, std::memory_order_relaxed); }

  bool udp_supported() const noexcept { return udp_supported_.load(std::memory_order_acquire); }
  std::uint64_t reconnect_count() const noexcept { return reconnects_.load(std::memory_order_acquire); }
  const std::shared_ptr<contract::ConnectionCounters>& counters() const noexcept { return counters_; }
  const Hysteria2ClientConfig& configuration() const noexcept { return configuration_; }
  // Hysteria2Client { remote_address: .., udp_supported: .., reconnects: .., counters: .. }
  std::string debug_string() const;

  Hysteria2Client(Hysteria2ClientConfig configuration, SharedSession session, UdpReassembler reassembler);

 private:
  Hysteria2ClientConfig configuration_;
  std::shared_ptr<contract::ConnectionCounters> counters_;
  kit::AsyncMutex session_lock_;
  SharedSession session_;
  std::atomic<std::uint64_t> reconnects_{0};
  kit::AsyncMutex reassembler_lock_;
  UdpReassembler reassembler_;
  std::atomic<std::uint16_t> next_packet_id_{0};
  std::atomic<bool> udp_supported_{false};
};

}  // namespace qc::hysteria2

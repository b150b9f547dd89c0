#pragma once
// One QUIC client connection (ngtcp2 + GnuTLS) over our own UDP socket, with
// an HTTP/3 client (nghttp3) for the authentication request beside raw
// bidirectional streams that never reach nghttp3, and QUIC datagrams. Runs on
// one io_context: socket reads, the expiry timer and writes are all driven
// from there. Stream callbacks are routed by stream id.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <nghttp3/nghttp3.h>
#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "hysteria2/salamander_socket.h"
#include "hysteria2/tls_context.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

using SteadyTime = std::chrono::steady_clock::time_point;
inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

// Timers of coroutines waiting for something to change; notify wakes them all.
class WaitList {
 public:
  // Waits until notified or the deadline passes; true when the deadline passed.
  boost::asio::awaitable<bool> wait(SteadyTime deadline);
  void notify_all() noexcept;

 private:
  std::vector<boost::asio::steady_timer*> timers_;
};

struct QuicCloseReason {
  enum class Kind { Local, Peer, IdleTimeout, Transport, HandshakeFailed };
  Kind kind = Kind::Local;
  std::uint64_t code = 0;
  std::string reason;
};

// The transport numbers (see the design decisions for ngtcp2 0.12).
struct QuicTransportSettings {
  std::uint64_t max_stream_data = 1'250'000;
  std::uint64_t max_data = 15'000'000;
  std::uint64_t max_window = 64ULL << 20;
  std::uint64_t max_stream_window = 16ULL << 20;
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 100;
  std::uint64_t max_datagram_frame_size = 65535;
  std::uint64_t max_udp_payload_size = 1472;
  std::size_t max_tx_udp_payload_size = 1452;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
};

struct Http3ResponseHead {
  int status = 0;
  std::optional<std::string> first_udp_value;  // first "hysteria-udp" value, raw bytes
};

enum class HandshakeOutcome { Completed, TimedOut, Failed };
enum class AuthOutcome { Answered, TimedOut, TransportFailed };

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  struct Options {
    boost::asio::ip::udp::endpoint server;
    std::string server_name;
    std::optional<SalamanderKey> salamander;
    std::shared_ptr<QuicClientConfig> tls;
    QuicTransportSettings transport;
  };

  // The socket must be bound (and protected); it is connected to the server
  // and owned from here on. Starts the handshake. Null: the connection could
  // not be started (TLS session or ngtcp2 refused).
  static std::shared_ptr<QuicConnection> start(boost::asio::ip::udp::socket socket, Options options);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  boost::asio::awaitable<HandshakeOutcome> wait_handshake(SteadyTime deadline);

  // HTTP/3 client streams and settings; false when nghttp3 cannot be set up.
  bool start_http3();
  // Sends a request head with no body and waits for the response head.
  boost::asio::awaitable<std::pair<AuthOutcome, Http3ResponseHead>> request(std::vector<std::pair<std::string, std::string>> headers,
                                                                            SteadyTime deadline);

  // Raw bidirectional streams. Errors are transport errors passed through.
  boost::asio::awaitable<Expected<std::int64_t, boost::system::error_code>> open_stream(SteadyTime deadline);
  // Bytes read (0 at the end of the peer's data).
  boost::asio::awaitable<Expected<std::size_t, boost::system::error_code>> read_stream(std::int64_t id,
                                                                                      std::span<std::uint8_t> out,
                                                                                      SteadyTime deadline);
  // Bytes accepted (at least 1 unless `data` is empty); waits while the send buffer is full.
  boost::asio::awaitable<Expected<std::size_t, boost::system::error_code>> write_stream(
      std::int64_t id, std::span<const std::uint8_t> data, SteadyTime deadline);
  Expected<void, boost::system::error_code> shutdown_stream_write(std::int64_t id);
  // The owner is done with the stream: reset it if still open and forget it.
  void release_stream(std::int64_t id) noexcept;

  // Largest datagram payload the connection takes now; none when the peer
  // does not accept datagrams (or the handshake has not finished).
  std::optional<std::size_t> max_datagram_size() const;
  // Queues one datagram; false when refused (too large, unsupported, queue full, closed).
  bool send_datagram(std::span<const std::uint8_t> datagram);
  // The next received datagram; an error once the connection has closed.
  boost::asio::awaitable<Expected<std::vector<std::uint8_t>, boost::system::error_code>> receive_datagram();

  const std::optional<QuicCloseReason>& close_reason() const noexcept { return close_reason_; }
  // Application close (code, reason); a connection that ended keeps its first reason.
  void close(std::uint64_t code, std::string_view reason);
  // Transmitted maximum UDP payload size (announced to the peer).
  std::uint64_t announced_max_udp_payload_size() const noexcept { return options_.transport.max_udp_payload_size; }
  boost::asio::ip::udp::endpoint local_endpoint() const;

 private:
  struct RawStream;
  class SendBuffer;
  struct PendingH3Data {
    std::int64_t id;
    std::vector<std::uint8_t> data;
    bool fin;
  };

  QuicConnection(boost::asio::ip::udp::socket socket, Options options);
  bool init();
  void start_reading();
  void on_packet(std::size_t length);
  void flush();
  void schedule_flush();
  bool send_packet(std::span<const std::uint8_t> packet);
  void arm_timer();
  std::uint64_t idle_deadline_ns() const;
  void on_timer();
  void fail(int liberr);
  void mark_closed(QuicCloseReason reason);
  void write_close_packet(const ngtcp2_connection_close_error& error);
  std::uint64_t now_ns() const;
  RawStream* raw(std::int64_t id);
  bool feed_http3(std::int64_t id, const std::uint8_t* data, std::size_t length, bool fin);
  void notify_everyone();

  // ngtcp2 callbacks
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t length, void* user, void* stream_user);
  static int on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                                         void* user, void* stream_user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                             void* user, void* stream_user);
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user,
                                    void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max_data, void* user,
                                       void* stream_user);
  static int on_extend_max_streams_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t length,
                              void* user);
  static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* ctx);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                      void* user);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_certificate(gnutls_session_t session);

  // nghttp3 callbacks
  static int h3_recv_header(nghttp3_conn*, std::int64_t id, std::int32_t token, nghttp3_rcbuf* name,
                            nghttp3_rcbuf* value, std::uint8_t flags, void* user, void* stream_user);
  static int h3_end_headers(nghttp3_conn*, std::int64_t id, int fin, void* user, void* stream_user);
  static int h3_consume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void* stream_user);
  static int h3_recv_data(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t length, void* user,
                          void* stream_user);
  static int h3_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void* stream_user);
  static int h3_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void* stream_user);
  static int h3_stream_close(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void* stream_user);

  std::shared_ptr<boost::asio::ip::udp::socket> socket_;
  std::optional<SalamanderSocket> salamander_;
  Options options_;
  boost::asio::steady_timer timer_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_sockaddr_union local_addr_{};
  ngtcp2_socklen local_addr_len_ = 0;
  ngtcp2_sockaddr_union remote_addr_{};
  ngtcp2_socklen remote_addr_len_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> receive_buffer_;
  std::vector<std::uint8_t> send_buffer_;
  std::vector<std::uint8_t> blocked_packet_;  // a packet the socket refused with would-block
  bool write_waiting_ = false;
  std::uint64_t last_receive_ns_ = 0;
  bool flush_scheduled_ = false;
  bool handshake_completed_ = false;
  std::optional<QuicCloseReason> close_reason_;

  std::unordered_map<std::int64_t, std::unique_ptr<RawStream>> raw_streams_;
  std::deque<std::int64_t> sendable_;
  std::vector<PendingH3Data> pending_h3_;

  std::int64_t request_stream_ = -1;
  Http3ResponseHead response_;
  bool response_complete_ = false;
  bool request_closed_ = false;

  std::deque<std::vector<std::uint8_t>> datagrams_out_;
  std::deque<std::vector<std::uint8_t>> datagrams_in_;

  WaitList handshake_waiters_;
  WaitList response_waiters_;
  WaitList stream_open_waiters_;
  WaitList datagram_waiters_;

  static constexpr std::size_t kDatagramQueueLimit = 1024;
  static constexpr std::size_t kStreamSendBufferLimit = 1 << 20;
};

}  // namespace qc::hysteria2

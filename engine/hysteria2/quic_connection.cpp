/*
 * QuicConnection drives one ngtcp2 client connection over a connected UDP socket, optionally
 * wrapped by Salamander, with an nghttp3 layer that carries a single HTTP request. All work runs
 * on the socket's executor: start_reading hands packets to ngtcp2, and flush packs HTTP/3 data,
 * raw stream data (round-robin) and queued datagrams into packets. arm_timer wakes the connection
 * at the next ngtcp2 expiry or at the idle deadline. Coroutines wait on WaitLists, which callbacks
 * wake by cancelling timers, and every waiter checks the state again after waking. Once fail,
 * close or the idle timer sets close_reason_, mark_closed cancels all I/O and wakes every waiter.
 * Asynchronous handlers hold weak pointers, and coroutines hold shared_from_this.
 */
#include "hysteria2/quic_connection.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hysteria2/entropy.h"
#include "hysteria2/varint.h"

namespace qc::hysteria2 {

namespace asio = boost::asio;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// WaitList

asio::awaitable<bool> WaitList::wait(SteadyTime deadline) {
  // Each waiter is a steady_timer set to the deadline. notify_all cancels the timers, so wait
  // returns false on a wake-up and true only when the timer ran to the deadline. With kNoDeadline,
  // only a notification ends the wait.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  timers_.push_back(&timer);
  struct Unregister {
    WaitList* list;
    asio::steady_timer* timer;
    ~Unregister() { std::erase(list->timers_, timer); }
  } unregister{this, &timer};
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && std::chrono::steady_clock::now() >= deadline;
}

// Only timers registered right now are cancelled. A waiter that registers afterwards sleeps, which
// is why callers check their condition before waiting.
void WaitList::notify_all() noexcept {
  for (auto* timer : timers_) timer->cancel();
}

// ---------------------------------------------------------------------------
// Raw streams: received bytes wait here until the owner reads them (the
// flow-control window is opened only then); sent bytes stay here until the
// peer acknowledges them, because ngtcp2 keeps pointers to them.

struct QuicConnection::RawStream {
  // in holds received chunks in order. in_front is the read offset into in.front(), and in_bytes
  // is the number of unread bytes across all chunks.
  std::int64_t id = -1;
  std::deque<std::vector<std::uint8_t>> in;
  std::size_t in_front = 0;
  std::size_t in_bytes = 0;
  bool fin_received = false;
  bool reset_received = false;

  std::deque<std::vector<std::uint8_t>> out;
  std::uint64_t out_base = 0;  // stream offset of out.front()[0]
  std::uint64_t sent = 0;      // offset handed to ngtcp2 so far
  std::uint64_t end = 0;       // offset after the last byte written
  bool fin_requested = false;
  bool fin_sent = false;
  // blocked is set when ngtcp2 reports the stream's flow-control limit and cleared by
  // on_extend_max_stream_data. queued tells whether the id is already in sendable_, which keeps it
  // from being added twice. write_shut means the peer stopped our sending.
  bool blocked = false;
  bool queued = false;
  bool write_shut = false;

  bool closed = false;
  // Set once the owner has let go. Data that still arrives is thrown away and its window reopened,
  // and the entry lives on only until ngtcp2 reports the close.
  bool released = false;
  WaitList readers;
  WaitList writers;

  // Output remains while bytes after sent are still buffered, or while a FIN has been asked for
  // but not yet written.
  bool has_output() const noexcept { return sent < end || (fin_requested && !fin_sent); }

  void append(std::span<const std::uint8_t> data) {
    // Chunks never reallocate once exposed: append only within capacity.
    if (!out.empty() && out.back().capacity() - out.back().size() >= data.size()) {
      out.back().insert(out.back().end(), data.begin(), data.end());
    } else {
      std::vector<std::uint8_t> chunk;
      // A new chunk has room for at least 16384 bytes, so later small writes can be appended in
      // place. For example, a 100-byte write creates a 16384-capacity chunk, and a following 200
      // bytes fit into it.
      chunk.reserve(std::max<std::size_t>(data.size(), 16384));
      chunk.assign(data.begin(), data.end());
      out.push_back(std::move(chunk));
    }
    end += data.size();
  }

  // Builds up to max vectors covering the bytes from offset sent onward, skipping chunks that are
  // fully sent. For example, with out_base 0, chunks of 10 and 20 bytes and sent at 15, the first
  // chunk is skipped and one vector covers the second chunk from byte 5 for 15 bytes, so total is
  // 15.
  std::size_t collect(ngtcp2_vec* vec, std::size_t max, std::size_t& total) const {
    std::size_t count = 0;
    total = 0;
    std::uint64_t start = out_base;
    for (const auto& chunk : out) {
      std::uint64_t chunk_end = start + chunk.size();
      if (sent + total < chunk_end && count < max) {
        std::size_t skip = static_cast<std::size_t>(sent + total - start);
        vec[count].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
        vec[count].len = chunk.size() - skip;
        total += vec[count].len;
        ++count;
      }
      start = chunk_end;
      if (count == max) break;
    }
    return count;
  }

  // Only whole chunks that end at or before the acknowledged offset are freed. A partly
  // acknowledged chunk stays, because ngtcp2 may still point into it.
  void acked_to(std::uint64_t offset) {
    while (!out.empty() && out_base + out.front().size() <= offset) {
      out_base += out.front().size();
      out.pop_front();
    }
  }
};

// ---------------------------------------------------------------------------

QuicConnection::QuicConnection(asio::ip::udp::socket socket, Options options)
    : socket_(std::make_shared<asio::ip::udp::socket>(std::move(socket))),
      options_(std::move(options)),
      timer_(socket_->get_executor()),
      receive_buffer_(std::make_shared<std::vector<std::uint8_t>>(65536)),
      send_buffer_(options_.transport.max_tx_udp_payload_size) {}

// An unclosed connection is closed with code 0, which also sends a close packet. Then the HTTP/3
// layer, the ngtcp2 connection and the TLS session are freed in that order, and the socket is
// closed.
QuicConnection::~QuicConnection() {
  if (!close_reason_) close(0, "");
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  error_code ignored;
  socket_->close(ignored);
}

// A failed init gives nullptr. The first flush sends the initial handshake packet, and reading
// starts before it so the reply is caught.
std::shared_ptr<QuicConnection> QuicConnection::start(asio::ip::udp::socket socket, Options options) {
  std::shared_ptr<QuicConnection> connection(new QuicConnection(std::move(socket), std::move(options)));
  if (!connection->init()) return nullptr;
  connection->start_reading();
  connection->flush();
  return connection;
}

std::uint64_t QuicConnection::now_ns() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

asio::ip::udp::endpoint QuicConnection::local_endpoint() const {
  error_code ec;
  return socket_->local_endpoint(ec);
}

// The socket is connected to the server so plain send and receive can be used. It is made
// non-blocking so send_packet gets EAGAIN instead of stalling. The local and remote addresses are
// copied into members because every ngtcp2_path points at that storage.
bool QuicConnection::init() {
  last_receive_ns_ = now_ns();
  error_code ec;
  socket_->connect(options_.server, ec);
  if (ec) return false;
  socket_->non_blocking(true, ec);
  if (ec) return false;
  auto local = socket_->local_endpoint(ec);
  if (ec) return false;
  std::memcpy(&local_addr_, local.data(), local.size());
  local_addr_len_ = static_cast<ngtcp2_socklen>(local.size());
  std::memcpy(&remote_addr_, options_.server.data(), options_.server.size());
  remote_addr_len_ = static_cast<ngtcp2_socklen>(options_.server.size());
  if (options_.salamander) salamander_.emplace(socket_, *options_.salamander);

  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = 17;
  // The connection ids are random; an entropy failure ends init.
  if (!fill_secure_random({dcid.data, dcid.datalen}) || !fill_secure_random({scid.data, scid.datalen})) return false;

  ngtcp2_path path{};
  path.local = {&local_addr_.sa, local_addr_len_};
  path.remote = {&remote_addr_.sa, remote_addr_len_};

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.handshake_completed = &on_handshake_completed;
  callbacks.recv_stream_data = &on_recv_stream_data;
  callbacks.acked_stream_data_offset = &on_acked_stream_data_offset;
  callbacks.stream_close = &on_stream_close;
  callbacks.stream_reset = &on_stream_reset;
  callbacks.stream_stop_sending = &on_stream_stop_sending;
  callbacks.extend_max_stream_data = &on_extend_max_stream_data;
  callbacks.extend_max_local_streams_bidi = &on_extend_max_streams_bidi;
  callbacks.recv_datagram = &on_recv_datagram;
  callbacks.rand = &on_rand;
  callbacks.get_new_connection_id = &on_get_new_connection_id;

  const auto& t = options_.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = t.max_tx_udp_payload_size;
  settings.max_window = t.max_window;
  settings.max_stream_window = t.max_stream_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.max_stream_data;
  params.initial_max_stream_data_bidi_remote = t.max_stream_data;
  params.initial_max_stream_data_uni = t.max_stream_data;
  params.initial_max_data = t.max_data;
  params.initial_max_streams_bidi = t.max_streams_bidi;
  params.initial_max_streams_uni = t.max_streams_uni;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count());
  params.max_udp_payload_size = t.max_udp_payload_size;
  params.max_datagram_frame_size = t.max_datagram_frame_size;

  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                             nullptr, this) != 0) {
    conn_ = nullptr;
    return false;
  }
  // After ngtcp2 is set up, the TLS session is created and linked back to this object through
  // conn_ref_. Both the crypto callbacks and verify_certificate find the connection that way.
  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    tls_ = nullptr;
    return false;
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return false;
  // TLS configuration is required: when it is missing or fails, the connection is not created.
  if (!options_.tls || !options_.tls->configure(tls_, options_.server_name, &verify_certificate)) return false;
  conn_ref_.get_conn = &get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // Keep-alive is enabled only for a positive interval.
  if (t.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(t.keep_alive.count()));
  }
  return true;
}

// ---------------------------------------------------------------------------
// I/O

void QuicConnection::start_reading() {
  if (close_reason_) return;
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  auto buffer = receive_buffer_;
  // The buffer is captured by shared pointer, so a pending receive keeps it alive even if the
  // connection is destroyed.
  socket_->async_receive(asio::buffer(*buffer), [weak, buffer](const error_code& ec, std::size_t length) {
    auto self = weak.lock();
    // Reading stops once the connection is gone or closed, or the receive was cancelled. Any other
    // completion re-arms the receive.
    if (!self || self->close_reason_) return;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) self->on_packet(length);
    // Other receive errors (ICMP unreachable and the like) are transient for QUIC.
    self->start_reading();
  });
}

void QuicConnection::on_packet(std::size_t length) {
  std::span<std::uint8_t> data(receive_buffer_->data(), length);
  if (salamander_) {
    ReceiveMeta meta{length, length};
    // Salamander restores the packet in place. A restored length of 0 means the packet is dropped
    // without counting as received.
    salamander_->restore_received(data, meta);
    if (meta.len == 0) return;
    data = data.first(meta.len);
  }
  ngtcp2_path path{};
  path.local = {&local_addr_.sa, local_addr_len_};
  path.remote = {&remote_addr_.sa, remote_addr_len_};
  ngtcp2_pkt_info info{};
  const std::uint64_t ts = now_ns();
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, data.data(), data.size(), ts);
  if (rv != 0) {
    fail(rv);
    return;
  }
  // Only packets that ngtcp2 accepted reset the idle clock. The flush that follows sends
  // acknowledgements and any replies.
  last_receive_ns_ = ts;
  flush();
}

void QuicConnection::schedule_flush() {
  // Many requests fold into one posted flush; flush clears the flag first thing.
  if (flush_scheduled_ || close_reason_) return;
  flush_scheduled_ = true;
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  asio::post(socket_->get_executor(), [weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

bool QuicConnection::send_packet(std::span<const std::uint8_t> packet) {
  std::error_code ec;
  if (salamander_) {
    ec = salamander_->try_send(Transmit{options_.server, packet, std::nullopt, std::nullopt, 0});
  } else {
    error_code bec;
    socket_->send(asio::buffer(packet.data(), packet.size()), 0, bec);
    if (bec) ec = std::error_code(bec.value(), std::generic_category());
  }
  // When the socket would block, the packet is copied and resent as soon as the socket is
  // writable. Returning false stops the current flush, and write_waiting_ keeps later flushes idle
  // until the resend has gone out.
  if (ec && (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) && ec.category() == std::generic_category()) {
    blocked_packet_.assign(packet.begin(), packet.end());
    write_waiting_ = true;
    std::weak_ptr<QuicConnection> weak = weak_from_this();
    socket_->async_wait(asio::socket_base::wait_write, [weak](const error_code& wait_ec) {
      auto self = weak.lock();
      if (!self || wait_ec) return;
      self->write_waiting_ = false;
      auto packet_copy = std::move(self->blocked_packet_);
      self->blocked_packet_.clear();
      if (!self->send_packet(packet_copy)) return;
      self->flush();
    });
    return false;
  }
  // Any other send error is a lost packet; QUIC recovery takes care of it.
  return true;
}

// Each round builds one packet. Priority goes to HTTP/3 data, then the first eligible raw stream
// in sendable_, then one queued datagram. With none of these, stream id -1 still lets ngtcp2 write
// acknowledgements and control frames. The loop ends when ngtcp2 writes 0 bytes, a send would
// block, or 128 packets have gone out; in the last case another flush is posted so other handlers
// get to run.
void QuicConnection::flush() {
  flush_scheduled_ = false;
  if (!conn_ || close_reason_ || write_waiting_) return;
  const std::uint64_t ts = now_ns();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::size_t budget = 128;

  for (;;) {
    std::int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec h3vec[16];
    ngtcp2_vec vec[16];
    std::size_t count = 0;
    std::size_t offered = 0;
    RawStream* stream = nullptr;
    bool from_h3 = false;

    if (h3_) {
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, h3vec, 16);
      if (n < 0) {
        fail(NGTCP2_ERR_INTERNAL);
        return;
      }
      if (stream_id >= 0) {
        from_h3 = true;
        count = static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < count; ++i) vec[i] = {h3vec[i].base, h3vec[i].len};
      }
    }
    while (stream_id < 0 && !sendable_.empty()) {
      RawStream* candidate = raw(sendable_.front());
      // Entries that can no longer send are dropped. Clearing queued lets write_stream,
      // shutdown_stream_write or on_extend_max_stream_data add the stream again later.
      if (!candidate || candidate->closed || candidate->blocked || candidate->write_shut || !candidate->has_output()) {
        if (candidate) candidate->queued = false;
        sendable_.pop_front();
        continue;
      }
      stream = candidate;
      stream_id = candidate->id;
      count = candidate->collect(vec, 16, offered);
      // The FIN goes out only when the offered vectors reach end. For example, with sent 0, end
      // 100, offered 100 and a FIN requested, the FIN flag is set.
      fin = candidate->fin_requested && candidate->sent + offered == candidate->end;
    }

    ngtcp2_ssize written;
    if (stream_id < 0 && !datagrams_out_.empty()) {
      auto& datagram = datagrams_out_.front();
      ngtcp2_vec dv{datagram.data(), datagram.size()};
      int accepted = 0;
      written = ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, send_buffer_.data(), send_buffer_.size(),
                                            &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
      if (accepted) datagrams_out_.pop_front();
      // WRITE_MORE means the packet still has room, so the next round adds more frames to the same
      // send buffer.
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
        // The datagram no longer fits what the peer takes: it is lost.
        if (!accepted) datagrams_out_.pop_front();
        continue;
      }
      if (written < 0) {
        fail(static_cast<int>(written));
        return;
      }
    } else {
      ngtcp2_ssize consumed = -1;
      // With count 0 and stream id -1, no stream data is offered; ngtcp2 can still fill the packet
      // with pending frames.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, send_buffer_.data(), send_buffer_.size(),
                                          &consumed, flags, stream_id, count ? vec : nullptr, count, ts);
      // Consumed bytes advance sent, or the nghttp3 write offset. fin_sent is set only when every
      // offered byte was taken along with the FIN. A stream with output left moves to the back of
      // sendable_, which gives the round-robin.
      auto account = [&](ngtcp2_ssize n) {
        if (n < 0) return;
        if (from_h3) {
          nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(n));
        } else if (stream) {
          stream->sent += static_cast<std::uint64_t>(n);
          if (fin && static_cast<std::size_t>(n) == offered) stream->fin_sent = true;
          // Round-robin between streams with output.
          if (!sendable_.empty() && sendable_.front() == stream->id) {
            sendable_.pop_front();
            if (stream->has_output()) {
              sendable_.push_back(stream->id);
            } else {
              stream->queued = false;
            }
          }
        }
      };
      if (written < 0) {
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (from_h3) {
            nghttp3_conn_block_stream(h3_, stream_id);
          } else if (stream) {
            // The stream stays out of the rotation until on_extend_max_stream_data unblocks it.
            stream->blocked = true;
          }
          continue;
        }
        if (written == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (from_h3) {
            nghttp3_conn_shutdown_stream_write(h3_, stream_id);
          } else if (stream) {
            // The peer stopped this direction, so waiting writers are woken and then see
            // connection_reset.
            stream->write_shut = true;
            stream->writers.notify_all();
          }
          continue;
        }
        if (written == NGTCP2_ERR_WRITE_MORE) {
          account(consumed);
          continue;
        }
        fail(static_cast<int>(written));
        return;
      }
      account(consumed);
    }
    // A round that writes 0 bytes means nothing more can be sent right now.
    if (written == 0) break;
    if (!send_packet({send_buffer_.data(), static_cast<std::size_t>(written)})) return;
    if (--budget == 0) {
      schedule_flush();
      break;
    }
  }
  // The timer is armed again after every flush, so new ngtcp2 deadlines such as retransmissions
  // are picked up.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

std::uint64_t QuicConnection::idle_deadline_ns() const {
  // RFC 9000 10.1: the smaller of both announced time-outs (0 = none), at
  // least three PTOs, counted from the last packet received.
  std::uint64_t timeout = static_cast<std::uint64_t>(options_.transport.idle_timeout.count());
  // Before the handshake completes, only the local timeout counts. Afterwards, a smaller nonzero
  // peer value wins: a local 30 s and a peer 10 s give 10 s, and with a 4 s PTO the floor raises
  // it to 12 s.
  if (handshake_completed_) {
    if (const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_)) {
      if (peer->max_idle_timeout && (timeout == 0 || peer->max_idle_timeout < timeout)) timeout = peer->max_idle_timeout;
    }
  }
  if (timeout == 0) return UINT64_MAX;
  timeout = std::max<std::uint64_t>(timeout, 3 * ngtcp2_conn_get_pto(conn_));
  return last_receive_ns_ + timeout;
}

void QuicConnection::arm_timer() {
  if (!conn_ || close_reason_) return;
  const std::uint64_t now = now_ns();
  // The timer targets the earlier of the ngtcp2 expiry and the idle deadline. Both are
  // steady_clock nanoseconds, the same clock now_ns uses, so they convert straight to SteadyTime.
  ngtcp2_tstamp expiry = std::min<std::uint64_t>(ngtcp2_conn_get_expiry(conn_), idle_deadline_ns());
  if (expiry == UINT64_MAX) {
    timer_.expires_at(kNoDeadline);
  } else {
    // A deadline that handling could not move is retried shortly, never in a busy loop.
    expiry = std::max<std::uint64_t>(expiry, now + 1'000'000);
    timer_.expires_at(SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(expiry))));
  }
  std::weak_ptr<QuicConnection> weak = weak_from_this();
  // Setting the expiry cancels the earlier wait, which completes with an error that this handler
  // ignores.
  timer_.async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void QuicConnection::on_timer() {
  if (!conn_ || close_reason_) return;
  const std::uint64_t now = now_ns();
  // The idle deadline is checked before ngtcp2 handles its expiry, so an idle connection ends
  // without sending a close packet.
  if (now >= idle_deadline_ns()) {
    // Idle: closed silently, as QUIC prescribes.
    mark_closed(QuicCloseReason{QuicCloseReason::Kind::IdleTimeout, 0, {}});
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    fail(rv);
    return;
  }
  // flush also re-arms the timer for the next expiry.
  flush();
}

void QuicConnection::write_close_packet(const ngtcp2_connection_close_error& error) {
  // No close packet is written while ngtcp2 is already closing or draining.
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  std::vector<std::uint8_t> packet(options_.transport.max_tx_udp_payload_size);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, packet.data(), packet.size(), &error,
                                                      now_ns());
  if (n > 0) {
    write_waiting_ = false;  // the close packet goes out whatever was pending
    send_packet({packet.data(), static_cast<std::size_t>(n)});
  }
}

void QuicConnection::fail(int liberr) {
  if (close_reason_) return;
  QuicCloseReason reason;
  reason.kind = handshake_completed_ ? QuicCloseReason::Kind::Transport : QuicCloseReason::Kind::HandshakeFailed;
  // DRAINING or CLOSING means the peer closed the connection, so its code and reason are kept,
  // labelled Peer only after the handshake. An idle close and DROP_CONN send nothing. Every other
  // error sends a close packet, carrying the TLS alert for crypto failures or the mapped transport
  // code otherwise.
  if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error peer;
    ngtcp2_conn_get_connection_close_error(conn_, &peer);
    if (handshake_completed_) reason.kind = QuicCloseReason::Kind::Peer;
    reason.code = peer.error_code;
    if (peer.reason && peer.reasonlen) reason.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
  } else if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    reason.kind = QuicCloseReason::Kind::IdleTimeout;
  } else if (liberr != NGTCP2_ERR_DROP_CONN) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                  0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
    }
    write_close_packet(error);
    reason.code = error.error_code;
  }
  mark_closed(std::move(reason));
}

// Sends an application close with the given code and reason and records the kind as Local. Only
// the first close or failure takes effect.
void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  if (close_reason_) return;
  if (conn_) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    write_close_packet(error);
  }
  mark_closed(QuicCloseReason{QuicCloseReason::Kind::Local, code, std::string(reason)});
}

void QuicConnection::mark_closed(QuicCloseReason reason) {
  if (close_reason_) return;
  close_reason_ = std::move(reason);
  timer_.cancel();
  error_code ignored;
  // Cancelling the socket aborts the pending receive and any wait for writability. Their handlers
  // see the close and stop.
  socket_->cancel(ignored);
  notify_everyone();
}

// Every kind of waiter is woken, and each then checks close_reason_ and returns an error.
void QuicConnection::notify_everyone() {
  handshake_waiters_.notify_all();
  response_waiters_.notify_all();
  stream_open_waiters_.notify_all();
  datagram_waiters_.notify_all();
  for (auto& [id, stream] : raw_streams_) {
    stream->readers.notify_all();
    stream->writers.notify_all();
  }
}

// Ids that are not raw streams, such as HTTP/3 streams or streams already erased, give null. The
// callbacks use this to decide where data goes.
QuicConnection::RawStream* QuicConnection::raw(std::int64_t id) {
  auto found = raw_streams_.find(id);
  return found == raw_streams_.end() ? nullptr : found->second.get();
}

// ---------------------------------------------------------------------------
// Handshake and HTTP/3

asio::awaitable<HandshakeOutcome> QuicConnection::wait_handshake(SteadyTime deadline) {
  auto self = shared_from_this();
  for (;;) {
    if (handshake_completed_ && !close_reason_) co_return HandshakeOutcome::Completed;
    if (close_reason_) co_return HandshakeOutcome::Failed;
    // A wake-up before the deadline loops back to the checks above. Once the deadline has passed,
    // the state at that moment decides between Completed, Failed and TimedOut.
    if (co_await handshake_waiters_.wait(deadline)) {
      if (handshake_completed_ && !close_reason_) co_return HandshakeOutcome::Completed;
      co_return close_reason_ ? HandshakeOutcome::Failed : HandshakeOutcome::TimedOut;
    }
  }
}

bool QuicConnection::start_http3() {
  // Calling this again after HTTP/3 has started just returns true.
  if (h3_ || !conn_ || close_reason_) return h3_ != nullptr;
  nghttp3_callbacks callbacks{};
  callbacks.recv_header = &h3_recv_header;
  callbacks.end_headers = &h3_end_headers;
  callbacks.deferred_consume = &h3_consume;
  callbacks.recv_data = &h3_recv_data;
  callbacks.stop_sending = &h3_stop_sending;
  callbacks.reset_stream = &h3_reset_stream;
  callbacks.stream_close = &h3_stream_close;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_client_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this) != 0) {
    h3_ = nullptr;
    return false;
  }
  std::int64_t control = -1, encoder = -1, decoder = -1;
  // One control stream and two QPACK streams (encoder and decoder) are opened as unidirectional
  // streams and bound to nghttp3.
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    return false;
  }
  auto pending = std::move(pending_h3_);
  pending_h3_.clear();
  // Stream data that arrived before h3_ existed is replayed in order, and the flow-control windows
  // reopen by what nghttp3 consumed.
  for (auto& item : pending) {
    nghttp3_ssize consumed =
        nghttp3_conn_read_stream(h3_, item.id, item.data.data(), item.data.size(), item.fin ? 1 : 0);
    if (consumed < 0) {
      fail(NGTCP2_ERR_INTERNAL);
      return false;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_, item.id, static_cast<std::uint64_t>(consumed));
    ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(consumed));
  }
  // The posted flush sends the new streams' setup data.
  schedule_flush();
  return true;
}

// request_stream_, response_ and the completion flags are kept per connection, so requests must
// not overlap. Interim 1xx heads do not complete the response; h3_end_headers completes it only at
// status 200 or higher.
asio::awaitable<std::pair<AuthOutcome, Http3ResponseHead>> QuicConnection::request(
    std::vector<std::pair<std::string, std::string>> headers, SteadyTime deadline) {
  auto self = shared_from_this();
  if (!h3_ || close_reason_) co_return std::pair{AuthOutcome::TransportFailed, Http3ResponseHead{}};
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) {
    co_return std::pair{AuthOutcome::TransportFailed, Http3ResponseHead{}};
  }
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (auto& [name, value] : headers) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  request_stream_ = id;
  // Header values are zeroed with sodium_memzero on every return after this point, including the
  // failed submit.
  struct Wipe {
    std::vector<std::pair<std::string, std::string>>& headers;
    ~Wipe() {
      for (auto& [name, value] : headers) sodium_memzero(value.data(), value.size());
    }
  } wipe{headers};
  response_ = {};
  response_complete_ = false;
  request_closed_ = false;
  if (nghttp3_conn_submit_request(h3_, id, nva.data(), nva.size(), nullptr, nullptr) != 0) {
    co_return std::pair{AuthOutcome::TransportFailed, Http3ResponseHead{}};
  }
  schedule_flush();
  for (;;) {
    if (response_complete_) co_return std::pair{AuthOutcome::Answered, response_};
    if (close_reason_ || request_closed_) co_return std::pair{AuthOutcome::TransportFailed, Http3ResponseHead{}};
    // Once the deadline has passed, a response that completed at that same moment still counts as
    // answered.
    if (co_await response_waiters_.wait(deadline)) {
      if (response_complete_) co_return std::pair{AuthOutcome::Answered, response_};
      co_return std::pair{AuthOutcome::TimedOut, Http3ResponseHead{}};
    }
  }
}

bool QuicConnection::feed_http3(std::int64_t id, const std::uint8_t* data, std::size_t length, bool fin) {
  // Data that nghttp3 does not consume at once reopens the windows later, through h3_consume.
  if (!h3_) {
    // The server's control stream can arrive before HTTP/3 is set up; the
    // stream windows bound what can pile up here.
    pending_h3_.push_back({id, std::vector<std::uint8_t>(data, data + length), fin});
    return true;
  }
  nghttp3_ssize consumed = nghttp3_conn_read_stream(h3_, id, data, length, fin ? 1 : 0);
  if (consumed < 0) return false;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, static_cast<std::uint64_t>(consumed));
  ngtcp2_conn_extend_max_offset(conn_, static_cast<std::uint64_t>(consumed));
  return true;
}

// ---------------------------------------------------------------------------
// Raw streams

asio::awaitable<Expected<std::int64_t, error_code>> QuicConnection::open_stream(SteadyTime deadline) {
  auto self = shared_from_this();
  for (;;) {
    if (close_reason_ || !conn_) co_return unexpected(error_code(asio::error::connection_aborted));
    std::int64_t id = -1;
    // When the peer's limit on bidirectional streams is reached, this waits until
    // on_extend_max_streams_bidi raises it. Any other error gives no_buffer_space.
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto stream = std::make_unique<RawStream>();
      stream->id = id;
      raw_streams_.emplace(id, std::move(stream));
      co_return id;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return unexpected(error_code(asio::error::no_buffer_space));
    if (co_await stream_open_waiters_.wait(deadline)) {
      if (close_reason_) co_return unexpected(error_code(asio::error::connection_aborted));
      co_return unexpected(error_code(asio::error::timed_out));
    }
  }
}

asio::awaitable<Expected<std::size_t, error_code>> QuicConnection::read_stream(std::int64_t id,
                                                                              std::span<std::uint8_t> out,
                                                                              SteadyTime deadline) {
  auto self = shared_from_this();
  for (;;) {
    RawStream* stream = raw(id);
    if (!stream) co_return unexpected(error_code(asio::error::bad_descriptor));
    // An empty buffer returns 0 at once, the same value that marks the end of the stream.
    if (out.empty()) co_return std::size_t{0};
    // Buffered bytes come before FIN, reset and close. A stream that was reset or closed therefore
    // still hands over what already arrived.
    if (stream->in_bytes > 0) {
      std::size_t copied = 0;
      while (copied < out.size() && !stream->in.empty()) {
        auto& chunk = stream->in.front();
        std::size_t n = std::min(out.size() - copied, chunk.size() - stream->in_front);
        std::memcpy(out.data() + copied, chunk.data() + stream->in_front, n);
        copied += n;
        stream->in_front += n;
        if (stream->in_front == chunk.size()) {
          stream->in.pop_front();
          stream->in_front = 0;
        }
      }
      stream->in_bytes -= copied;
      if (!close_reason_) {
        // The windows reopen only by the bytes actually read, so unread data limits how much more
        // the peer may send.
        ngtcp2_conn_extend_max_stream_offset(conn_, id, copied);
        ngtcp2_conn_extend_max_offset(conn_, copied);
        schedule_flush();
      }
      co_return copied;
    }
    if (stream->fin_received) co_return std::size_t{0};
    if (stream->reset_received) co_return unexpected(error_code(asio::error::connection_reset));
    if (close_reason_) co_return unexpected(error_code(asio::error::connection_aborted));
    if (co_await stream->readers.wait(deadline)) {
      stream = raw(id);
      // The stream is looked up again because it may have been erased while waiting. Data that
      // arrived by the deadline is still returned.
      if (stream && stream->in_bytes > 0) continue;
      co_return unexpected(error_code(asio::error::timed_out));
    }
  }
}

asio::awaitable<Expected<std::size_t, error_code>> QuicConnection::write_stream(std::int64_t id,
                                                                               std::span<const std::uint8_t> data,
                                                                               SteadyTime deadline) {
  auto self = shared_from_this();
  for (;;) {
    RawStream* stream = raw(id);
    if (!stream) co_return unexpected(error_code(asio::error::bad_descriptor));
    if (close_reason_) co_return unexpected(error_code(asio::error::connection_aborted));
    if (stream->write_shut || stream->closed) co_return unexpected(error_code(asio::error::connection_reset));
    if (stream->fin_requested) co_return unexpected(error_code(asio::error::broken_pipe));
    if (data.empty()) co_return std::size_t{0};
    // Counts every byte not yet acknowledged, sent or not. Only the room left under the limit is
    // accepted: with 100 bytes of room, a 500-byte write takes 100.
    std::uint64_t buffered = stream->end - stream->out_base;
    if (buffered < kStreamSendBufferLimit) {
      std::size_t n = std::min<std::size_t>(data.size(), kStreamSendBufferLimit - buffered);
      stream->append(data.first(n));
      if (!stream->queued) {
        stream->queued = true;
        sendable_.push_back(id);
      }
      schedule_flush();
      co_return n;
    }
    // A full buffer waits for acknowledgements, which wake the writers; only the deadline ends the
    // wait with an error.
    if (co_await stream->writers.wait(deadline)) {
      co_return unexpected(error_code(asio::error::timed_out));
    }
  }
}

Expected<void, error_code> QuicConnection::shutdown_stream_write(std::int64_t id) {
  RawStream* stream = raw(id);
  if (!stream) return unexpected(error_code(asio::error::bad_descriptor));
  if (close_reason_) return unexpected(error_code(asio::error::connection_aborted));
  if (stream->write_shut || stream->closed) return unexpected(error_code(asio::error::connection_reset));
  // A repeated shutdown succeeds without doing anything. The FIN goes out in flush after all
  // buffered bytes.
  if (stream->fin_requested) return {};
  stream->fin_requested = true;
  if (!stream->queued) {
    stream->queued = true;
    sendable_.push_back(id);
  }
  schedule_flush();
  return {};
}

// An open stream is shut down with code 0 and its unread bytes are thrown away. The entry stays,
// marked released, until on_stream_close erases it. A stream that is already closed, or one on a
// connection that has ended, is erased at once.
void QuicConnection::release_stream(std::int64_t id) noexcept {
  RawStream* stream = raw(id);
  if (!stream) return;
  stream->released = true;
  if (!close_reason_ && conn_) {
    // Bytes nobody will read must not keep the connection's window shut.
    if (stream->in_bytes) ngtcp2_conn_extend_max_offset(conn_, stream->in_bytes);
    if (!stream->closed) {
      ngtcp2_conn_shutdown_stream(conn_, id, 0);
      schedule_flush();
      stream->in.clear();
      stream->in_bytes = 0;
      return;  // forgotten when ngtcp2 reports the stream closed
    }
  }
  raw_streams_.erase(id);
}

// ---------------------------------------------------------------------------
// Datagrams

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  // Empty before the handshake completes, or when the peer allows no DATAGRAM frames.
  if (!conn_ || close_reason_ || !handshake_completed_) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!params || params->max_datagram_frame_size == 0) return std::nullopt;
  auto payload_within = [](std::uint64_t frame) -> std::size_t {
    // A DATAGRAM frame is its type byte, a length varint and the payload.
    std::size_t header = 1 + varint_size(frame);
    return frame > header ? static_cast<std::size_t>(frame - header) : 0;
  };
  std::size_t by_frame = payload_within(params->max_datagram_frame_size);
  std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Short header: flags byte, destination connection id, up to 4 packet-number bytes, 16-byte AEAD tag.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16;
  // For example, with a 1200-byte path limit and an 18-byte connection id, the overhead is 39,
  // which leaves 1161. A 2-byte length varint then leaves 1158 payload bytes. A frame limit of
  // 65535 gives 65530, so the result is 1158.
  std::size_t by_path = path > overhead ? payload_within(path - overhead) : 0;
  return std::min(by_frame, by_path);
}

bool QuicConnection::send_datagram(std::span<const std::uint8_t> datagram) {
  if (close_reason_) return false;
  auto max = max_datagram_size();
  // Datagrams that are too big, or that arrive while the outgoing queue is full, are refused
  // rather than queued.
  if (!max || datagram.size() > *max || datagrams_out_.size() >= kDatagramQueueLimit) return false;
  datagrams_out_.emplace_back(datagram.begin(), datagram.end());
  schedule_flush();
  return true;
}

asio::awaitable<Expected<std::vector<std::uint8_t>, error_code>> QuicConnection::receive_datagram() {
  auto self = shared_from_this();
  for (;;) {
    // Queued datagrams are still delivered after the connection closes; the error comes only once
    // the queue is empty.
    if (!datagrams_in_.empty()) {
      auto datagram = std::move(datagrams_in_.front());
      datagrams_in_.pop_front();
      co_return datagram;
    }
    if (close_reason_) co_return unexpected(error_code(asio::error::connection_aborted));
    co_await datagram_waiters_.wait(kNoDeadline);
  }
}

// ---------------------------------------------------------------------------
// ngtcp2 callbacks

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

// The connection is found through the pointer that init stored in the TLS session. A failed
// verification aborts the handshake with a certificate error.
int QuicConnection::verify_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<QuicConnection*>(ref->user_data);
  return self->options_.tls->verifier().verify_server_cert(session, self->options_.server_name)
             ? 0
             : GNUTLS_E_CERTIFICATE_ERROR;
}

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  self->handshake_completed_ = true;
  self->handshake_waiters_.notify_all();
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t length, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  // Raw streams buffer their data until it is read. A released stream reopens the windows at once,
  // because nobody will read it. Any other stream id goes to HTTP/3.
  if (RawStream* stream = self->raw(id)) {
    if (stream->released) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, length);
      ngtcp2_conn_extend_max_offset(conn, length);
    } else if (length) {
      stream->in.emplace_back(data, data + length);
      stream->in_bytes += length;
    }
    if (fin) stream->fin_received = true;
    stream->readers.notify_all();
    return 0;
  }
  return self->feed_http3(id, data, length, fin) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConnection::on_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                                std::uint64_t length, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (RawStream* stream = self->raw(id)) {
    // Acknowledged chunks are freed, and writers waiting on the buffer limit are woken.
    stream->acked_to(offset + length);
    stream->writers.notify_all();
    return 0;
  }
  if (self->h3_ && nghttp3_conn_add_ack_offset(self->h3_, id, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                                    void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (RawStream* stream = self->raw(id)) {
    stream->closed = true;
    if (!stream->fin_received) stream->reset_received = true;  // buffered bytes are still delivered first
    // A released stream is forgotten here. A stream still owned is only marked closed, so its
    // reader can drain it.
    if (stream->released) {
      self->raw_streams_.erase(id);
    } else {
      stream->readers.notify_all();
      stream->writers.notify_all();
    }
    return 0;
  }
  // When the request stream closes without a complete response, request returns TransportFailed.
  if (id == self->request_stream_) {
    self->request_closed_ = true;
    self->response_waiters_.notify_all();
  }
  if (self->h3_) {
    // If the peer gave no application code, nghttp3 is told the stream closed without error.
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    int rv = nghttp3_conn_close_stream(self->h3_, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user,
                                    void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (RawStream* stream = self->raw(id)) {
    stream->reset_received = true;
    stream->readers.notify_all();
    return 0;
  }
  if (self->h3_ && nghttp3_conn_shutdown_stream_read(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // Only raw streams react; HTTP/3 streams are left to nghttp3.
  if (RawStream* stream = self->raw(id)) {
    stream->write_shut = true;
    stream->writers.notify_all();
  }
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  if (RawStream* stream = self->raw(id)) {
    // The stream is put back in the send rotation and a flush is scheduled for its pending output.
    stream->blocked = false;
    if (stream->has_output() && !stream->queued) {
      stream->queued = true;
      self->sendable_.push_back(id);
    }
    stream->writers.notify_all();
    self->schedule_flush();
    return 0;
  }
  if (self->h3_ && nghttp3_conn_unblock_stream(self->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int QuicConnection::on_extend_max_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<QuicConnection*>(user)->stream_open_waiters_.notify_all();
  return 0;
}

int QuicConnection::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                                     void* user) {
  auto* self = static_cast<QuicConnection*>(user);
  // When the incoming queue is full, the datagram is dropped, but waiters are still woken.
  if (self->datagrams_in_.size() < kDatagramQueueLimit) self->datagrams_in_.emplace_back(data, data + length);
  self->datagram_waiters_.notify_all();
  return 0;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  if (!fill_secure_random({dest, length})) std::memset(dest, 0, length);
}

int QuicConnection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                             void*) {
  cid->datalen = length;
  // Each new connection id comes with a stateless reset token. An entropy failure fails the
  // callback, and ngtcp2 turns that into a connection error.
  if (!fill_secure_random({cid->data, length}) || !fill_secure_random({token, NGTCP2_STATELESS_RESET_TOKENLEN})) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// nghttp3 callbacks

int QuicConnection::h3_recv_header(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                                   nghttp3_rcbuf* value, std::uint8_t, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // Only headers of the request stream count. :status is read digit by digit, and a non-digit or
  // more than six digits leaves the status unchanged; "200" gives 200. Only the first hysteria-udp
  // value is kept.
  if (id != self->request_stream_) return 0;
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  std::string_view key(reinterpret_cast<const char*>(n.base), n.len);
  std::string_view text(reinterpret_cast<const char*>(v.base), v.len);
  if (key == ":status") {
    int status = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || status > 99999) return 0;
      status = status * 10 + (c - '0');
    }
    self->response_.status = status;
  } else if (key == "hysteria-udp" && !self->response_.first_udp_value) {
    self->response_.first_udp_value.emplace(text);
  }
  return 0;
}

int QuicConnection::h3_end_headers(nghttp3_conn*, std::int64_t id, int, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // A status below 200 leaves the response incomplete, so request keeps waiting.
  if (id == self->request_stream_ && self->response_.status >= 200) {
    self->response_complete_ = true;
    self->response_waiters_.notify_all();
  }
  return 0;
}

int QuicConnection::h3_consume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // nghttp3 reports the bytes it has finished with, and both windows reopen by that amount.
  ngtcp2_conn_extend_max_stream_offset(self->conn_, id, consumed);
  ngtcp2_conn_extend_max_offset(self->conn_, consumed);
  return 0;
}

int QuicConnection::h3_recv_data(nghttp3_conn* h3, std::int64_t id, const std::uint8_t*, std::size_t length,
                                 void* user, void* stream_user) {
  // The response body is not read: its bytes are released at once.
  return h3_consume(h3, id, length, user, stream_user);
}

int QuicConnection::h3_stop_sending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  // nghttp3's requests to stop or reset a stream are passed on to ngtcp2.
  ngtcp2_conn_shutdown_stream_read(self->conn_, id, code);
  return 0;
}

int QuicConnection::h3_reset_stream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
  auto* self = static_cast<QuicConnection*>(user);
  ngtcp2_conn_shutdown_stream_write(self->conn_, id, code);
  return 0;
}

int QuicConnection::h3_stream_close(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

}  // namespace qc::hysteria2

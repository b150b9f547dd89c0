/*
 * Hysteria2Client keeps one authenticated session behind session_lock_, and both TCP and UDP users
 * share it. open_tcp and send_udp_session first fetch a usable session and try once. If that try
 * fails because the session has since closed, reconnect_if_current replaces the session a single
 * time and the call is retried on the new one. open_tcp_on writes a padded request and reads until
 * a full response decodes; any bytes after the response stay in Hysteria2TcpStream as prefetched
 * data. receive_udp decodes datagrams and feeds them into the reassembler, which is guarded by
 * reassembler_lock_ and emptied on every reconnect. All byte counts go to one counters object,
 * split into uplink, downlink and protocol overhead.
 */
#include "hysteria2/client.h"

#include <cstring>
#include <sstream>

#include "hysteria2/tcp_frames.h"
#include "hysteria2/udp_message.h"

namespace qc::hysteria2 {

namespace asio = boost::asio;
using boost::system::error_code;
using Kind = Hysteria2RuntimeError::Kind;

// ---------------------------------------------------------------------------
// Hysteria2TcpStream

Hysteria2TcpStream::Hysteria2TcpStream(Hysteria2TcpStream&& other) noexcept
    : session_(std::move(other.session_)),
      stream_id_(std::exchange(other.stream_id_, -1)),
      counters_(std::move(other.counters_)),
      prefetched_(std::move(other.prefetched_)),
      prefetched_position_(std::exchange(other.prefetched_position_, 0)) {}

// The stream this object already holds is released before it takes other's, so the old QUIC stream
// is not left open. The moved-from object ends with stream_id_ -1, so its destructor releases
// nothing.
Hysteria2TcpStream& Hysteria2TcpStream::operator=(Hysteria2TcpStream&& other) noexcept {
  if (this != &other) {
    if (session_ && stream_id_ >= 0) session_->connection().release_stream(stream_id_);
    session_ = std::move(other.session_);
    stream_id_ = std::exchange(other.stream_id_, -1);
    counters_ = std::move(other.counters_);
    prefetched_ = std::move(other.prefetched_);
    prefetched_position_ = std::exchange(other.prefetched_position_, 0);
  }
  return *this;
}

// Only an object that still has a session and an id of 0 or more releases a stream; moved-from
// objects carry -1 and skip this.
Hysteria2TcpStream::~Hysteria2TcpStream() {
  if (session_ && stream_id_ >= 0) session_->connection().release_stream(stream_id_);
}

asio::awaitable<Expected<std::size_t, error_code>> Hysteria2TcpStream::async_read_some(
    std::span<std::uint8_t> buffer) {
  // Prefetched bytes are used up before the QUIC stream is touched. For example, with 100
  // prefetched bytes and a 4096-byte buffer, the call returns 100 and the next call reads the
  // stream.
  if (std::size_t remaining = prefetched_remaining()) {
    std::size_t n = std::min(buffer.size(), remaining);
    if (n) std::memcpy(buffer.data(), prefetched_.data() + prefetched_position_, n);
    prefetched_position_ += n;
    counters_->record_downlink(n);
    co_return n;
  }
  // No deadline applies here. The end of data shows up as a read of 0, and a failed connection
  // shows up as an error from read_stream.
  auto result = co_await session_->connection().read_stream(stream_id_, buffer, kNoDeadline);
  if (result) counters_->record_downlink(*result);
  co_return result;
}

asio::awaitable<Expected<std::size_t, error_code>> Hysteria2TcpStream::async_write_some(
    std::span<const std::uint8_t> data) {
  auto result = co_await session_->connection().write_stream(stream_id_, data, kNoDeadline);
  if (result) counters_->record_uplink(*result);
  co_return result;
}

// write_stream may accept only part of the data, because of the send buffer limit, so the rest is
// resubmitted. On the first error this returns, and bytes accepted before that point stay queued.
asio::awaitable<Expected<void, error_code>> Hysteria2TcpStream::async_write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto written = co_await async_write_some(data);
    if (!written) co_return unexpected(written.error());
    data = data.subspan(*written);
  }
  co_return Expected<void, error_code>{};
}

Expected<void, error_code> Hysteria2TcpStream::shutdown_write() {
  return session_->connection().shutdown_stream_write(stream_id_);
}

std::string Hysteria2TcpStream::debug_string() const {
  return "Hysteria2TcpStream { prefetched_remaining: " + std::to_string(prefetched_remaining()) + ", .. }";
}

// ---------------------------------------------------------------------------
// Construction and sessions

Hysteria2Client::Hysteria2Client(Hysteria2ClientConfig configuration, SharedSession session,
                                 UdpReassembler reassembler)
    : configuration_(std::move(configuration)),
      counters_(contract::ConnectionCounters::make()),
      session_(std::move(session)),
      reassembler_(std::move(reassembler)),
      udp_supported_(session_->udp_supported()) {}

// The configuration is validated before any network work. A reassembler failure is returned as an
// error even though the session has already been established.
asio::awaitable<Expected<std::shared_ptr<Hysteria2Client>, Hysteria2RuntimeError>> Hysteria2Client::connect(
    Hysteria2ClientConfig configuration) {
  if (auto valid = configuration.validate(); !valid) co_return unexpected(valid.error());
  auto session = co_await connect_session(configuration);
  if (!session) co_return unexpected(session.error());
  auto reassembler = UdpReassembler::create(std::chrono::seconds(10), 256, 65536);
  if (!reassembler) co_return unexpected(Hysteria2RuntimeError(reassembler.error()));
  co_return std::make_shared<Hysteria2Client>(std::move(configuration), std::move(*session),
                                              std::move(*reassembler));
}

// Taking the lock means a caller never sees a session while a reconnection is replacing it.
asio::awaitable<SharedSession> Hysteria2Client::current_session() {
  auto guard = co_await session_lock_.lock();
  co_return session_;
}

// An open session is returned as is; a closed one leads to a reconnection or to the replacement
// another caller already made.
asio::awaitable<Expected<SharedSession, Hysteria2RuntimeError>> Hysteria2Client::usable_session() {
  auto session = co_await current_session();
  if (!session->close_reason()) co_return session;
  co_return co_await reconnect_if_current(std::move(session));
}

// Callers are serialized on session_lock_, and the lock is held across the whole connect_session.
// When several users fail on the same session, the first one to get the lock reconnects. The
// others then find session_ != failed and simply receive the new session, so there is one
// reconnection per failed session. self keeps the client alive across the suspensions.
asio::awaitable<Expected<SharedSession, Hysteria2RuntimeError>> Hysteria2Client::reconnect_if_current(
    SharedSession failed) {
  auto self = shared_from_this();
  auto guard = co_await session_lock_.lock();
  if (session_ != failed) co_return session_;
  auto fresh = co_await connect_session(configuration_);
  if (!fresh) co_return unexpected(fresh.error());
  {
    // Fragments collected on the old session are dropped. The reassembler lock is taken because
    // receive_udp ingests under that same lock.
    auto reassembler_guard = co_await reassembler_lock_.lock();
    reassembler_.clear();
  }
  // The flag is stored with release ordering, matching the acquire load in udp_supported(); it
  // reflects what the new server announced.
  udp_supported_.store((*fresh)->udp_supported(), std::memory_order_release);
  reconnects_.fetch_add(1, std::memory_order_acq_rel);
  session_ = *fresh;
  co_return std::move(*fresh);
}

bool Hysteria2Client::connection_failed() const noexcept {
  return session_ && session_->close_reason().has_value();
}

bool Hysteria2Client::close_for_path_change() {
  auto guard = session_lock_.try_lock();
  if (!guard) return false;  // a reconnection is running
  if (session_->close_reason()) return false;
  // Closing sets the connection's close reason, so the next usable_session call sees it and
  // reconnects.
  session_->connection().close(0, "physical path changed");
  return true;
}

// ---------------------------------------------------------------------------
// TCP

asio::awaitable<Expected<Hysteria2TcpStream, Hysteria2RuntimeError>> Hysteria2Client::open_tcp_on(
    SharedSession session, const contract::Destination& destination) {
  // The shared pointer keeps the client alive while the coroutine is suspended.
  auto self = shared_from_this();
  QuicConnection& connection = session->connection();
  // Opening waits at most for the connect timeout. A timeout maps to QuicConnectTimedOut and any
  // other failure to TcpOpenFailed.
  auto opened = co_await connection.open_stream(deadline_after(configuration_.timeout.connect()));
  if (!opened) {
    co_return unexpected(opened.error() == asio::error::timed_out ? Kind::QuicConnectTimedOut : Kind::TcpOpenFailed);
  }
  // From here on the stream object owns the id, so every early return below releases the QUIC
  // stream through its destructor.
  Hysteria2TcpStream stream(std::move(session), *opened, counters_);

  // If padding cannot be produced (an entropy failure), the open fails before anything is sent.
  auto padding = random_padding(32);
  if (!padding) co_return unexpected(padding.error());
  auto request = encode_tcp_request(destination, *padding);
  if (!request) co_return unexpected(Hysteria2RuntimeError(request.error()));

  // One handshake deadline covers both writing the request and reading the response.
  const SteadyTime deadline = deadline_after(configuration_.timeout.handshake());
  std::span<const std::uint8_t> pending(*request);
  while (!pending.empty()) {
    auto written = co_await connection.write_stream(stream.stream_id_, pending, deadline);
    if (!written) {
      co_return unexpected(written.error() == asio::error::timed_out ? Kind::HandshakeTimedOut
                                                                      : Kind::TcpWriteFailed);
    }
    pending = pending.subspan(*written);
  }
  // The entire request is counted as protocol overhead, not as uplink.
  counters_->record_protocol_overhead(request->size());

  std::vector<std::uint8_t> response;
  response.reserve(256);
  std::uint8_t scratch[kTcpResponseReadPiece];
  for (;;) {
    // The whole accumulated buffer is decoded again each round. The result is an error, a complete
    // frame, or neither, and neither means more bytes are needed.
    auto decoded = decode_tcp_response(response);
    if (auto* error = std::get_if<Hysteria2WireError>(&decoded)) co_return unexpected(Hysteria2RuntimeError(*error));
    if (auto* frame = std::get_if<DecodedTcpResponse>(&decoded)) {
      // Only status 1 is treated as a rejection; every other decoded status lets the stream
      // through.
      if (frame->response.status == 1) co_return unexpected(Kind::TcpRequestRejected);
      std::size_t rest = frame->rest.size();
      // Bytes after the response frame belong to the proxied stream, so they become prefetched
      // data and are not counted as overhead. For example, 52 bytes read with 12 left over gives
      // 40 bytes of overhead.
      stream.prefetched_.assign(frame->rest.begin(), frame->rest.end());
      counters_->record_protocol_overhead(response.size() > rest ? response.size() - rest : 0);
      co_return std::move(stream);
    }
    // This is checked only after a decode that needed more bytes: an incomplete response that has
    // reached the limit can never become valid.
    if (response.size() >= kTcpResponseLimit) co_return unexpected(Kind::TcpResponseTooLarge);
    std::memset(scratch, 0, sizeof scratch);
    auto read = co_await connection.read_stream(stream.stream_id_, scratch, deadline);
    if (!read) {
      co_return unexpected(read.error() == asio::error::timed_out ? Kind::HandshakeTimedOut : Kind::TcpReadFailed);
    }
    // A read of 0 means the server ended the stream before a complete response arrived.
    if (*read == 0) co_return unexpected(Kind::TcpResponseTruncated);
    response.insert(response.end(), scratch, scratch + *read);
  }
}

// The call is retried at most once, and only when the first attempt failed and its session now has
// a close reason. Failures on a session that is still live are returned unchanged, and the retry
// on the fresh session is final.
asio::awaitable<Expected<Hysteria2TcpStream, Hysteria2RuntimeError>> Hysteria2Client::open_tcp(
    const contract::Destination& destination) {
  auto self = shared_from_this();
  auto session = co_await usable_session();
  if (!session) co_return unexpected(session.error());
  auto first = co_await open_tcp_on(*session, destination);
  if (first || !(*session)->close_reason()) co_return first;
  auto fresh = co_await reconnect_if_current(*session);
  if (!fresh) co_return unexpected(fresh.error());
  co_return co_await open_tcp_on(std::move(*fresh), destination);
}

// ---------------------------------------------------------------------------
// UDP

Expected<void, Hysteria2RuntimeError> Hysteria2Client::send_udp_on(const SharedSession& session,
                                                                   const contract::Destination& destination,
                                                                   std::span<const std::uint8_t> payload,
                                                                   std::uint32_t session_id,
                                                                   std::uint16_t packet_id) {
  // max_datagram_size is empty until the handshake completes and the peer allows datagrams; that
  // case gives DatagramsUnavailable.
  QuicConnection& connection = session->connection();
  auto maximum = connection.max_datagram_size();
  if (!maximum) return unexpected(Kind::DatagramsUnavailable);
  auto fragments = fragment_udp_payload(session_id, packet_id, destination, payload, *maximum);
  if (!fragments) return unexpected(Hysteria2RuntimeError(fragments.error()));
  // Each fragment is queued separately. If one fails, the fragments before it are already queued
  // and stay so.
  for (const auto& fragment : *fragments) {
    auto encoded = fragment.view().encode();
    if (!encoded) return unexpected(Hysteria2RuntimeError(encoded.error()));
    if (!connection.send_datagram(*encoded)) return unexpected(Kind::DatagramSendFailed);
    // Uplink counts only fragment payloads; encoding and fragment headers count as overhead.
    counters_->record_uplink(fragment.payload.size());
    counters_->record_protocol_overhead(encoded->size() - fragment.payload.size());
  }
  return {};
}

// The packet id is taken before the session is fetched, so a retry on a fresh session reuses the
// same id. UDP support is checked again after a reconnect because the new session's server may not
// offer it.
asio::awaitable<Expected<void, Hysteria2RuntimeError>> Hysteria2Client::send_udp_session(
    std::uint32_t session_id, const contract::Destination& destination, std::span<const std::uint8_t> payload) {
  auto self = shared_from_this();
  if (!udp_supported()) co_return unexpected(Kind::UdpNotSupported);
  std::uint16_t packet_id = next_packet_id();
  auto session = co_await usable_session();
  if (!session) co_return unexpected(session.error());
  auto sent = send_udp_on(*session, destination, payload, session_id, packet_id);
  if (sent || !(*session)->close_reason()) co_return sent;
  auto fresh = co_await reconnect_if_current(*session);
  if (!fresh) co_return unexpected(fresh.error());
  if (!(*fresh)->udp_supported()) co_return unexpected(Kind::UdpNotSupported);
  co_return send_udp_on(*fresh, destination, payload, session_id, packet_id);
}

// This loops until a whole packet is reassembled. A receive error means the connection ended, so
// it reconnects and carries on with the new session. Datagrams that do not decode are dropped.
// Datagrams the reassembler rejects are dropped without counting overhead.
asio::awaitable<Expected<ReassembledUdpPacket, Hysteria2RuntimeError>> Hysteria2Client::receive_udp() {
  auto self = shared_from_this();
  if (!udp_supported()) co_return unexpected(Kind::UdpNotSupported);
  for (;;) {
    auto session = co_await usable_session();
    if (!session) co_return unexpected(session.error());
    auto datagram = co_await (*session)->connection().receive_datagram();
    if (!datagram) {
      auto fresh = co_await reconnect_if_current(*session);
      if (!fresh) co_return unexpected(fresh.error());
      continue;
    }
    auto decoded = decode_udp_message(*datagram);
    auto* message = std::get_if<UdpMessage>(&decoded);
    if (!message) continue;
    // For example, a 1200-byte datagram carrying 1180 payload bytes adds 20 bytes of overhead.
    std::size_t overhead = datagram->size() - message->payload.size();
    // The result is declared outside the block so it outlives the reassembler guard.
    Expected<std::optional<ReassembledUdpPacket>, Hysteria2WireError> ingested = std::optional<ReassembledUdpPacket>();
    {
      auto guard = co_await reassembler_lock_.lock();
      ingested = reassembler_.ingest(*message, UdpReassembler::Clock::now());
    }
    if (!ingested) continue;
    counters_->record_protocol_overhead(overhead);
    // An accepted fragment that does not yet complete a packet counts only as overhead; the loop
    // then waits for more.
    if (!*ingested) continue;
    counters_->record_downlink((*ingested)->payload.size());
    co_return std::move(**ingested);
  }
}

std::string Hysteria2Client::debug_string() const {
  std::ostringstream address;
  address << configuration_.server_address;
  return "Hysteria2Client { remote_address: " + address.str() +
         ", udp_supported: " + (udp_supported() ? "true" : "false") +
         ", reconnects: " + std::to_string(reconnect_count()) + ", counters: " + counters_->snapshot().debug_string() +
         ", .. }";
}

}  // namespace qc::hysteria2

/*
 * Drives a REALITY TLS client connection by hand over a RealityTransport. finish_connect builds a
 * fresh TLS configuration, creates the connection and, under the handshake deadline, runs
 * authenticate_or_cover, whose complete_handshake alternates flush_tls and read_and_process_tls
 * until the engine reports completion. If the shared verified flag is still false, the server is
 * treated as the real site: it is browsed briefly and the connection is refused. Afterwards read
 * and write_all move plaintext through the same record loop. flushing_ and flush_done_ allow only
 * one flush at a time, and switch_to_raw_read lets later reads bypass TLS.
 */
#include "reality/tls_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>

#include "kit/big_endian.h"
#include "reality/auth.h"
#include "reality/deadline.h"

namespace qc::reality {

namespace asio = boost::asio;

namespace {

// A record header is 5 bytes; its last two hold the body length.
constexpr std::size_t kRecordHeader = 5;
// Records announcing a longer body fail the read as TransportRead.
constexpr std::size_t kMaxRecordBody = 65531;
constexpr std::size_t kRawDrainChunk = 16384;
// Upper bound on the whole cover-site visit.
constexpr auto kCoverBrowseLimit = std::chrono::seconds(2);

// Certificate failures lose their message; every other TLS error becomes TlsProtocol and keeps it.
RealityError mapped_tls_error(const tls::TlsError& error) {
  if (error.kind == tls::TlsErrorKind::invalid_certificate) return RealityError(RealityErrorKind::CertificateVerification);
  return RealityError(RealityErrorKind::TlsProtocol, error.message);
}

}  // namespace

// Anything make_address accepts passes as an IP literal first. Otherwise, for example,
// "example.com." loses its dot and passes, "a..b" fails at the second dot, and "." becomes empty
// and fails.
bool is_valid_tls_server_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  boost::system::error_code error;
  asio::ip::make_address(name, error);
  if (!error) return true;
  // DNS name: labels of 1..63 letters, digits, '-' or '_', separated by dots,
  // with one optional trailing dot.
  std::string_view text = name;
  if (text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Rejects a name ending in an empty label, such as "a.." whose second dot survives the strip.
  return label > 0;
}

// Same length and duration checks as connect_protected minus the connect timeout; name syntax is
// checked later in finish_connect.
Expected<void, RealityError> RealityTlsStream::check_relay_settings(const std::string& server_name,
                                                                    Duration handshake) {
  if (server_name.empty() || server_name.size() > 253 || handshake.count() <= 0)
    return unexpected(RealityError(RealityErrorKind::InvalidConfiguration));
  return {};
}

asio::awaitable<Expected<RealityTlsStream::Ptr, RealityError>> RealityTlsStream::connect_protected(
    asio::ip::tcp::endpoint server, std::string server_name, RealityClientConfig config, Duration connect,
    Duration handshake, contract::SharedSocketProtector protector, bool require_protection, RootStore roots) {
  if (server_name.empty() || server_name.size() > 253 || connect.count() <= 0 || handshake.count() <= 0)
    co_return unexpected(RealityError(RealityErrorKind::InvalidConfiguration));
  if (require_protection && !protector) co_return unexpected(RealityError(RealityErrorKind::SocketProtectionRequired));

  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  boost::system::error_code error;
  socket.open(server.protocol(), error);
  // no_delay is set only if open succeeded; an error in either step is reported as SocketCreation.
  if (!error) socket.set_option(asio::ip::tcp::no_delay(true), error);
  if (error) co_return unexpected(RealityError(RealityErrorKind::SocketCreation));
  // The socket is handed to the protector before any connect is attempted.
  if (auto protected_ = protect_socket(socket.native_handle(), protector); !protected_)
    co_return unexpected(protected_.error());

  // with_deadline yields nothing when the connect outlives its limit (ConnectTimedOut); otherwise
  // it holds the connect error code, nonzero meaning ConnectFailed.
  auto connected = co_await with_deadline(connect, [&]() -> asio::awaitable<boost::system::error_code> {
    auto [e] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    co_return e;
  }());
  if (!connected) co_return unexpected(RealityError(RealityErrorKind::ConnectTimedOut));
  if (*connected) co_return unexpected(RealityError(RealityErrorKind::ConnectFailed));

  co_return co_await finish_connect(std::make_unique<DirectTransport>(std::move(socket)), server_name, config,
                                    handshake, std::move(roots));
}

asio::awaitable<Expected<RealityTlsStream::Ptr, RealityError>> RealityTlsStream::connect_over_transport(
    std::unique_ptr<RealityTransport> transport, std::string server_name, RealityClientConfig config,
    Duration handshake, RootStore roots) {
  if (auto checked = check_relay_settings(server_name, handshake); !checked) co_return unexpected(checked.error());
  co_return co_await finish_connect(std::move(transport), server_name, config, handshake, std::move(roots));
}

asio::awaitable<Expected<RealityTlsStream::Ptr, RealityError>> RealityTlsStream::finish_connect(
    std::unique_ptr<RealityTransport> transport, const std::string& server_name, const RealityClientConfig& config,
    Duration handshake, RootStore roots) {
  // Both entry points funnel here, so the syntax check applies to direct and relay connections
  // alike.
  if (!is_valid_tls_server_name(server_name)) co_return unexpected(RealityError(RealityErrorKind::InvalidConfiguration));
  auto built = build_tls_config_with_roots(config, std::move(roots));
  if (!built) co_return unexpected(built.error());
  // Creating the connection builds and seals the ClientHello.
  auto connection = tls::ClientConnection::create(built->config, server_name);
  if (!connection) co_return unexpected(RealityError(RealityErrorKind::TlsConfiguration));
  // The constructor is private, so the stream is made with new; it shares the verified flag with
  // the configuration's verifier.
  Ptr stream(new RealityTlsStream(std::move(*connection), built->verified, std::move(transport)));
  // One deadline covers the handshake and any cover browsing; an empty outcome means it expired.
  auto outcome = co_await with_deadline(handshake, stream->authenticate_or_cover(server_name));
  if (!outcome) co_return unexpected(RealityError(RealityErrorKind::HandshakeTimedOut));
  if (!*outcome) co_return unexpected(outcome->error());
  co_return std::move(stream);
}

asio::awaitable<Expected<void, RealityError>> RealityTlsStream::authenticate_or_cover(const std::string& server_name) {
  auto handshake = co_await complete_handshake();
  if (!handshake) co_return unexpected(handshake.error());
  if (verified()) co_return Expected<void, RealityError>();
  // A certificate that passed web PKI but not the REALITY check: this is the
  // real site. Behave like a browser that loads its root page, then refuse.
  co_await with_deadline(kCoverBrowseLimit, browse_cover(server_name));
  // The browse result, and whether it hit the two-second cap, are ignored; the outcome is always
  // CertificateVerification.
  co_return unexpected(RealityError(RealityErrorKind::CertificateVerification));
}

asio::awaitable<Expected<void, RealityError>> RealityTlsStream::complete_handshake() {
  for (;;) {
    // On completion, output still queued by the engine is flushed before returning.
    if (tls_->handshake_complete()) {
      auto flushed = co_await flush_tls();
      if (!flushed) co_return flushed;
      // A verified session must have negotiated 0x0304; an unverified one returns here whatever
      // its version and goes on to cover browsing.
      if (verified() && tls_->protocol_version() != 0x0304)
        co_return unexpected(RealityError(RealityErrorKind::RequiresTls13));
      co_return Expected<void, RealityError>();
    }
    // Otherwise pending output goes out first, then exactly one incoming record is read and
    // processed per pass.
    auto flushed = co_await flush_tls();
    if (!flushed) co_return flushed;
    auto processed = co_await read_and_process_tls();
    if (!processed) co_return processed;
  }
}

asio::awaitable<bool> RealityTlsStream::browse_cover(const std::string& server_name) {
  std::vector<std::uint8_t> request;
  const auto& alpn = tls_->handshake().alpn_protocol();
  // The request matches the negotiated ALPN: the HTTP/2 form for "h2", HTTP/1.1 for anything else
  // or none.
  if (alpn && *alpn == "h2") {
    static const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // The 24-byte preface is copied without the string's terminating NUL.
    request.assign(preface, preface + 24);
    std::uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    request.insert(request.end(), settings, settings + 9);
    std::vector<std::uint8_t> block = {0x82, 0x87, 0x84, 0x01};
    // The name length uses a 7-bit-prefix integer: below 127 it is one byte, otherwise 0x7F plus
    // the remainder in 7-bit groups, low first. Names here are at most 253 bytes, so the remainder
    // is at most 126 and the while loop never runs; a 200-byte name gives 0x7F then 73.
    if (server_name.size() < 127) {
      block.push_back(static_cast<std::uint8_t>(server_name.size()));
    } else {
      block.push_back(0x7F);
      std::size_t rest = server_name.size() - 127;
      while (rest >= 128) {
        block.push_back(static_cast<std::uint8_t>((rest & 0x7F) | 0x80));
        rest >>= 7;
      }
      block.push_back(static_cast<std::uint8_t>(rest));
    }
    block.insert(block.end(), server_name.begin(), server_name.end());
    // The three leading bytes are the block length, big-endian; fixed bytes follow, then the block
    // itself.
    std::uint8_t headers[9] = {static_cast<std::uint8_t>(block.size() >> 16), static_cast<std::uint8_t>(block.size() >> 8),
                               static_cast<std::uint8_t>(block.size()), 0x01, 0x05, 0, 0, 0, 1};
    request.insert(request.end(), headers, headers + 9);
    request.insert(request.end(), block.begin(), block.end());
  } else {
    std::string text = "GET / HTTP/1.1\r\nHost: " + server_name +
                       "\r\nAccept: text/html,*/*;q=0.8\r\nConnection: close\r\n\r\n";
    request.assign(text.begin(), text.end());
  }
  if (!co_await write_all(request)) co_return false;
  // A single read of up to 4096 bytes, discarded. The result is true only if the request write and
  // the close_notify flush both succeeded.
  std::vector<std::uint8_t> response(4096);
  (void)co_await read(response);
  tls_->send_close_notify();
  co_return static_cast<bool>(co_await flush_tls());
}

asio::awaitable<Expected<void, RealityError>> RealityTlsStream::read_and_process_tls() {
  // An empty buffer means no record is in progress, so a fresh header is started; otherwise a
  // partial record from an earlier call resumes, because the fill state lives in members.
  if (read_buffer_.empty()) {
    read_buffer_.assign(kRecordHeader, 0);
    read_fill_ = 0;
    read_position_ = 0;
  }
  while (read_fill_ < read_buffer_.size()) {
    auto n = co_await transport_->read(std::span(read_buffer_).subspan(read_fill_));
    if (!n) co_return unexpected(RealityError(RealityErrorKind::TransportRead));
    // End of stream mid-record drops the partial record and reports PeerClosed.
    if (*n == 0) {
      read_buffer_.clear();
      read_fill_ = read_position_ = 0;
      co_return unexpected(RealityError(RealityErrorKind::PeerClosed));
    }
    read_fill_ += *n;
    // Once exactly the header is in, the buffer grows to header plus announced length; a length
    // field of 0x0020 grows it to 37 bytes. A zero length leaves the loop with the header alone.
    if (read_fill_ == kRecordHeader && read_buffer_.size() == kRecordHeader) {
      std::size_t length = kit::load_be16(&read_buffer_[3]);
      if (length > kMaxRecordBody) co_return unexpected(RealityError(RealityErrorKind::TransportRead));
      read_buffer_.resize(kRecordHeader + length);
    }
  }
  // Records arriving after the peer's close_notify are refused.
  if (tls_->peer_closed()) co_return unexpected(RealityError(RealityErrorKind::TransportRead));
  // The whole record goes to the TLS connection at once; it keeps the
  // plaintext, so nothing of the record stays behind here.
  auto processed = tls_->process_record(std::span(read_buffer_));
  read_buffer_.clear();
  read_fill_ = read_position_ = 0;
  // Output the engine queued before the error is still flushed, and that flush's result is
  // ignored.
  if (!processed) {
    (void)co_await flush_tls();
    co_return unexpected(mapped_tls_error(processed.error()));
  }
  co_return Expected<void, RealityError>();
}

asio::awaitable<Expected<void, RealityError>> RealityTlsStream::flush_tls() {
  while (flushing_) co_await flush_done_.async_notified(asio::use_awaitable);
  flushing_ = true;
  // The guard clears the flag and wakes waiters on every exit path, including a coroutine
  // destroyed mid-write.
  struct Done {
    RealityTlsStream& stream;
    ~Done() {
      stream.flushing_ = false;
      stream.flush_done_.notify_waiters();
    }
  } done{*this};
  co_return co_await write_out();
}

asio::awaitable<Expected<void, RealityError>> RealityTlsStream::write_out() {
  for (;;) {
    while (write_position_ < write_buffer_.size()) {
      auto n = co_await transport_->write(std::span<const std::uint8_t>(write_buffer_).subspan(write_position_));
      // A zero-byte write counts as failure so this loop cannot spin.
      if (!n || *n == 0) co_return unexpected(RealityError(RealityErrorKind::TransportWrite));
      write_position_ += *n;
    }
    write_buffer_.clear();
    write_position_ = 0;
    // Keeps pulling engine output until none is left, so output produced during the writes also
    // goes out.
    if (!tls_->has_output()) co_return Expected<void, RealityError>();
    tls_->take_output_into(write_buffer_);
  }
}

asio::awaitable<Expected<void, RealityError>> RealityTlsStream::write_all(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return Expected<void, RealityError>();
  // Queues the plaintext, then flushes; an empty span returns without touching TLS.
  auto queued = tls_->write(bytes);
  if (!queued) co_return unexpected(RealityError(RealityErrorKind::PlaintextWrite));
  co_return co_await flush_tls();
}

Expected<std::size_t, RealityError> RealityTlsStream::queue_plaintext(std::span<const std::uint8_t> bytes) {
  // Unlike write_all, nothing is flushed here; the caller must call flush_tls.
  if (bytes.empty()) return std::size_t{0};
  if (!tls_->write(bytes)) return unexpected(RealityError(RealityErrorKind::PlaintextWrite));
  return bytes.size();
}

asio::awaitable<Expected<std::size_t, RealityError>> RealityTlsStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  // In raw mode, bytes come straight from the transport, and 0 means end of stream.
  if (raw_read_mode_) {
    auto n = co_await transport_->read(buffer);
    if (!n) co_return unexpected(RealityError(RealityErrorKind::TransportRead));
    co_return *n;
  }
  for (;;) {
    std::size_t n = tls_->read(buffer);
    if (n > 0) co_return n;
    // After close_notify, a partially read record is processed first; 0 is returned only once
    // nothing is buffered.
    if (tls_->peer_closed()) {
      if (read_fill_ > 0) {
        auto processed = co_await read_and_process_tls();
        if (!processed) co_return unexpected(processed.error());
        continue;
      }
      co_return std::size_t{0};
    }
    // A flush under way (a concurrent write) takes this output along.
    if (!flushing_) {
      auto flushed = co_await flush_tls();
      if (!flushed) co_return unexpected(flushed.error());
    }
    // Each pass processes one more record and retries the plaintext read.
    auto processed = co_await read_and_process_tls();
    if (!processed) co_return unexpected(processed.error());
  }
}

Expected<std::vector<std::uint8_t>, RealityError> RealityTlsStream::switch_to_raw_read() {
  if (raw_read_mode_) return std::vector<std::uint8_t>();
  // Switching mid-record would strand the bytes already read, so it is allowed only between
  // records.
  if (read_fill_ != 0 || read_position_ != 0) return unexpected(RealityError(RealityErrorKind::RawReadNotRecordAligned));
  std::vector<std::uint8_t> drained;
  std::vector<std::uint8_t> chunk(kRawDrainChunk);
  // Plaintext the engine already decrypted is drained in 16 KiB chunks and returned, so the caller
  // can deliver it before any raw bytes.
  for (;;) {
    std::size_t n = tls_->read(chunk);
    if (n == 0) break;
    drained.insert(drained.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // From here on, reads never go through TLS; writes still do.
  raw_read_mode_ = true;
  return drained;
}

asio::awaitable<Expected<void, RealityError>> RealityTlsStream::close() {
  // close_notify is queued and flushed before the sending side of the transport is shut.
  tls_->send_close_notify();
  auto flushed = co_await flush_tls();
  if (!flushed) co_return flushed;
  if (!co_await transport_->close()) co_return unexpected(RealityError(RealityErrorKind::TcpShutdown));
  co_return Expected<void, RealityError>();
}

std::string RealityTlsStream::debug_string() const {
  std::ostringstream out;
  // Pending counts are computed so they cannot underflow when the position equals the fill.
  out << "RealityTlsStream { transport: \"" << transport_->name() << "\", handshaking: "
      << (tls_->handshake_complete() ? "false" : "true")
      << ", pending_tls_bytes: " << (read_fill_ > read_position_ ? read_fill_ - read_position_ : 0)
      << ", pending_tls_write_bytes: " << (write_buffer_.size() > write_position_ ? write_buffer_.size() - write_position_ : 0)
      << ", raw_read_mode: " << (raw_read_mode_ ? "true" : "false") << ", .. }";
  return out.str();
}

}  // namespace qc::reality

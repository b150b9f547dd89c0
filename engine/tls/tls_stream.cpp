/*
 * Runs a sans-IO ClientConnection over an Asio TCP socket with coroutines. Reading goes one record
 * at a time: the 5-byte header, then exactly its body, so nothing after a record is taken off the
 * socket; each record goes to the connection and whatever output it queues (replies, alerts, key
 * updates) is flushed right after. Writes queue data in the connection and then flush. After
 * switch_to_raw_read hands back any buffered plaintext, read_some reads the socket directly.
 */
#include "tls/tls_stream.h"

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qc::tls {

namespace asio = boost::asio;
namespace {
// Completions come back as (error_code, size) tuples rather than as exceptions.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
TlsError transport(const char* text) { return TlsError{TlsErrorKind::transport, text, 0xFF}; }
}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::unique_ptr<ClientConnection> connection)
    : socket_(std::move(socket)), connection_(std::move(connection)) {
  // Room for the largest record, so the resizes in read_record never reallocate.
  record_.reserve(kRecordHeaderSize + kMaxCiphertext);
}

asio::awaitable<Expected<void, TlsError>> TlsStream::flush() {
  if (!connection_->has_output()) co_return Expected<void, TlsError>{};
  out_.clear();
  connection_->take_output_into(out_);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), kTuple);
  if (ec) co_return unexpected(transport(kTransportWriteFailed));
  co_return Expected<void, TlsError>{};
}

asio::awaitable<Expected<void, TlsError>> TlsStream::read_record() {
  record_.resize(kRecordHeaderSize);
  // End of file with no header bytes is a close between records; end of file mid-header is also
  // reported as the peer closing.
  auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(record_.data(), kRecordHeaderSize), kTuple);
  if (ec == asio::error::eof && n == 0) co_return unexpected(transport(kPeerClosedTransport));
  if (ec) co_return unexpected(transport(ec == asio::error::eof ? kPeerClosedTransport : kTransportReadFailed));
  auto header = parse_record_header(record_);
  if (!header) {
    // Let the connection refuse it too, so its alert is queued.
    auto r = connection_->process_record(record_);
    (void)co_await flush();  // best effort: the alert
    co_return unexpected(r ? header.error() : r.error());
  }
  record_.resize(kRecordHeaderSize + header->length);
  // A zero-length record needs no body read.
  if (header->length > 0) {
    auto [ec2, n2] = co_await asio::async_read(
        socket_, asio::buffer(record_.data() + kRecordHeaderSize, header->length), kTuple);
    if (ec2) co_return unexpected(transport(ec2 == asio::error::eof ? kPeerClosedTransport : kTransportReadFailed));
  }
  auto r = connection_->process_record(record_);
  // Output is flushed even when the record failed, so a queued alert still goes out; the record's
  // error wins over a flush error.
  auto f = co_await flush();
  if (!r) co_return r;
  co_return f;
}

asio::awaitable<Expected<void, TlsError>> TlsStream::handshake() {
  // The first flush sends the ClientHello the connection queued when it was created.
  if (auto f = co_await flush(); !f) co_return f;
  while (!connection_->handshake_complete()) {
    if (auto r = co_await read_record(); !r) co_return r;
  }
  co_return Expected<void, TlsError>{};
}

asio::awaitable<Expected<size_t, TlsError>> TlsStream::read_some(std::span<uint8_t> buffer) {
  // An empty buffer returns 0 with no I/O, which callers cannot tell apart from end of stream.
  if (buffer.empty()) co_return size_t(0);
  if (raw_read_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (ec == asio::error::eof) co_return size_t(0);
    if (ec) co_return unexpected(transport(kTransportReadFailed));
    co_return n;
  }
  for (;;) {
    // Buffered plaintext is returned first; records that carry no application data make the loop
    // read again.
    if (connection_->plaintext_available() > 0) co_return connection_->read(buffer);
    if (connection_->peer_closed()) co_return size_t(0);
    if (auto r = co_await read_record(); !r) co_return unexpected(r.error());
  }
}

asio::awaitable<Expected<void, TlsError>> TlsStream::write_all(ByteView data) {
  if (auto r = connection_->write(data); !r) co_return r;
  co_return co_await flush();
}

asio::awaitable<Expected<void, TlsError>> TlsStream::key_update(bool request_peer_update) {
  if (auto r = connection_->initiate_key_update(request_peer_update); !r) co_return r;
  co_return co_await flush();
}

asio::awaitable<Expected<void, TlsError>> TlsStream::close() {
  connection_->send_close_notify();
  auto f = co_await flush();
  boost::system::error_code ec;
  // The TCP send side is shut down even if the flush failed; the flush error is reported first.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!f) co_return f;
  if (ec) co_return unexpected(TlsError{TlsErrorKind::transport, "TCP shutdown failed", 0xFF});
  co_return Expected<void, TlsError>{};
}

Expected<Bytes, TlsError> TlsStream::switch_to_raw_read() {
  // A second call returns nothing, since the plaintext was already handed over.
  if (raw_read_) return Bytes{};
  Bytes held(connection_->plaintext_available());
  connection_->read(held);
  raw_read_ = true;
  return held;
}

}  // namespace qc::tls

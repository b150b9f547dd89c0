#pragma once
// A TLS 1.3 client stream over a TCP socket for Asio coroutines. It reads one
// record at a time (the 5-byte header, then exactly the announced body) and
// never ahead, so after switch_to_raw_read the bytes that follow the last
// record are still unread in the socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <span>

#include "kit/expected.h"
#include "tls/client_connection.h"
#include "tls/error.h"

namespace qc::tls {

class TlsStream {
 public:
  TlsStream(boost::asio::ip::tcp::socket socket, std::unique_ptr<ClientConnection> connection);

  // Runs the handshake to completion.
  boost::asio::awaitable<Expected<void, TlsError>> handshake();
  // Received application data; 0 after the peer's close_notify (or for an empty buffer).
  boost::asio::awaitable<Expected<size_t, TlsError>> read_some(std::span<uint8_t> buffer);
  boost::asio::awaitable<Expected<void, TlsError>> write_all(ByteView data);
  boost::asio::awaitable<Expected<void, TlsError>> key_update(bool request_peer_update);
  // Sends close_notify and shuts the socket's sending side.
  boost::asio::awaitable<Expected<void, TlsError>> close();

  // From now on reads come straight from the socket; returns the plaintext the
  // TLS layer still held. Writes still go through TLS.
  Expected<Bytes, TlsError> switch_to_raw_read();
  bool raw_read_mode() const { return raw_read_; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  ClientConnection& connection() { return *connection_; }

 private:
  boost::asio::awaitable<Expected<void, TlsError>> read_record();
  boost::asio::awaitable<Expected<void, TlsError>> flush();

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<ClientConnection> connection_;
  Bytes record_;  // reused from record to record
  Bytes out_;
  bool raw_read_ = false;
};

}  // namespace qc::tls

#pragma once
// The REALITY client connection: a TLS 1.3 session authenticated by the
// REALITY check, over a protected TCP socket or an upstream relay, driven by
// hand one record at a time. When the server turns out to be the real site it
// browses the site once and refuses the connection. After XTLS Vision's direct
// command, reads may bypass TLS and come from the raw transport.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "contract/socket_protector.h"
#include "kit/notifier.h"
#include "kit/expected.h"
#include "reality/config.h"
#include "reality/error.h"
#include "reality/tls_config.h"
#include "reality/transport.h"
#include "tls/client_connection.h"

namespace qc::reality {

using Duration = std::chrono::nanoseconds;

class RealityTlsStream {
 public:
  using Ptr = std::unique_ptr<RealityTlsStream>;

  static boost::asio::awaitable<Expected<Ptr, RealityError>> connect_protected(
      boost::asio::ip::tcp::endpoint server, std::string server_name, RealityClientConfig config, Duration connect,
      Duration handshake, contract::SharedSocketProtector protector, bool require_protection,
      RootStore roots = public_roots());

  // The relay side (the VLESS client) opens `transport`; everything after is
  // the same handshake as the direct case.
  static boost::asio::awaitable<Expected<Ptr, RealityError>> connect_over_transport(
      std::unique_ptr<RealityTransport> transport, std::string server_name, RealityClientConfig config,
      Duration handshake, RootStore roots = public_roots());

  // Validates what connect_over_transport would refuse, before a relay is opened.
  static Expected<void, RealityError> check_relay_settings(const std::string& server_name, Duration handshake);

  boost::asio::awaitable<Expected<std::size_t, RealityError>> read(std::span<std::uint8_t> buffer);
  boost::asio::awaitable<Expected<void, RealityError>> write_all(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<Expected<void, RealityError>> flush_tls();
  Expected<std::vector<std::uint8_t>, RealityError> switch_to_raw_read();
  boost::asio::awaitable<Expected<void, RealityError>> close();

  // Hands plaintext to the TLS connection without writing it out (the relay
  // writer flushes itself); returns how much was taken.
  Expected<std::size_t, RealityError> queue_plaintext(std::span<const std::uint8_t> bytes);

  bool verified() const noexcept { return verified_->load(std::memory_order_acquire); }
  bool raw_read_mode() const noexcept { return raw_read_mode_; }
  std::string debug_string() const;

 private:
  RealityTlsStream(std::unique_ptr<tls::ClientConnection> connection, VerifiedFlag verified,
                   std::unique_ptr<RealityTransport> transport)
      : tls_(std::move(connection)), verified_(std::move(verified)), transport_(std::move(transport)) {}

  static boost::asio::awaitable<Expected<Ptr, RealityError>> finish_connect(
      std::unique_ptr<RealityTransport> transport, const std::string& server_name, const RealityClientConfig& config,
      Duration handshake, RootStore roots);

  boost::asio::awaitable<Expected<void, RealityError>> read_and_process_tls();
  boost::asio::awaitable<Expected<void, RealityError>> write_out();
  boost::asio::awaitable<Expected<void, RealityError>> complete_handshake();
  boost::asio::awaitable<Expected<void, RealityError>> authenticate_or_cover(const std::string& server_name);
  boost::asio::awaitable<bool> browse_cover(const std::string& server_name);

  std::unique_ptr<tls::ClientConnection> tls_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;
  VerifiedFlag verified_;
  std::unique_ptr<RealityTransport> transport_;
  std::size_t read_fill_ = 0;
  std::size_t read_position_ = 0;
  std::size_t write_position_ = 0;
  // A read may run while a write is flushing: one flush at a time goes out,
  // a second writer waits for it, a reader leaves the output to it.
  bool flushing_ = false;
  kit::Notifier flush_done_;
  bool raw_read_mode_ = false;
};

// A TLS server name: a DNS name or an IP literal.
bool is_valid_tls_server_name(const std::string& name);

}  // namespace qc::reality

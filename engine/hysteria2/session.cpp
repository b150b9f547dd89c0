/*
 * Builds one authenticated client session. connect_session opens a UDP socket of the server's
 * address family, binds it and makes it non-blocking, then lets an optional protector claim it. It
 * then derives transport and TLS settings, starts the QUIC connection and waits for its handshake.
 * Next it starts HTTP/3 and sends an authentication POST whose reply status must be 233. The free
 * helpers here are the steps connect_session calls in that order, and tests call them directly. A
 * failure returns an error kind at the step that failed, and no session object is built.
 */
#include "hysteria2/session.h"

#include <boost/asio/this_coro.hpp>

#include "hysteria2/entropy.h"
#include "kit/big_endian.h"

namespace qc::hysteria2 {

namespace asio = boost::asio;
using Kind = Hysteria2RuntimeError::Kind;

// Runs when the last SharedSession reference goes away; code 0 and this reason text tell the
// server the client has left.
Hysteria2Session::~Hysteria2Session() { connection_->close(0, "client dropped"); }

// Example: 5 s gives now + 5 s. A negative duration, or one at least as long as the time left
// before SteadyTime::max(), gives kNoDeadline; nanoseconds::max() is such a case. The addition
// therefore never runs past the clock's range.
SteadyTime deadline_after(std::chrono::nanoseconds duration) {
  auto now = std::chrono::steady_clock::now();
  auto room = SteadyTime::max() - now;
  if (duration < std::chrono::nanoseconds::zero() ||
      std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= duration) {
    return kNoDeadline;
  }
  return now + std::chrono::duration_cast<SteadyTime::duration>(duration);
}

// Returns exactly length secure random bytes. A zero length never calls the entropy source, so it
// succeeds even when randomness is unavailable.
Expected<std::vector<std::uint8_t>, Hysteria2RuntimeError> random_padding(std::size_t length) {
  std::vector<std::uint8_t> out(length);
  if (length && !fill_secure_random(out)) return unexpected(Kind::SecureRandomnessUnavailable);
  return out;
}

Expected<std::uint32_t, Hysteria2RuntimeError> random_u32() {
  auto bytes = random_padding(4);
  if (!bytes) return unexpected(bytes.error());
  // Big-endian read: bytes 01 02 03 04 give 0x01020304.
  return kit::load_be32(bytes->data());
}

// With no protector configured it succeeds without touching the socket. Otherwise it makes one
// protect call per invocation, and a refusal becomes SocketProtectionFailed.
Expected<void, Hysteria2RuntimeError> protect_socket(int fd, const Hysteria2ClientConfig& config) {
  if (!config.socket_protector) return {};
  if (!config.socket_protector->protect(contract::PlatformSocket::from_fd(fd))) {
    return unexpected(Kind::SocketProtectionFailed);
  }
  return {};
}

// Port 0 leaves the choice of local port to the operating system. The wildcard address follows the
// server's family, so an IPv6 server gets "::" and an IPv4 server gets 0.0.0.0.
asio::ip::udp::endpoint local_bind_endpoint(const asio::ip::udp::endpoint& server) {
  if (server.address().is_v6()) return {asio::ip::address_v6::any(), 0};
  return {asio::ip::address_v4::any(), 0};
}

bool parse_udp_supported(const std::optional<std::string>& first_value) {
  // Only four-character values can match, so " true", "true " or the five-byte "tru" plus a
  // two-byte letter are rejected before the loop.
  if (!first_value || first_value->size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*first_value)[i];
    // Only ASCII A-Z is folded, so "TRUE" and "True" match while every other byte is compared
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

namespace {
// Process-wide override read by every later session_transport_settings call; empty means
// default-constructed settings.
std::optional<QuicTransportSettings> g_test_settings;
}

void set_transport_settings_for_testing(std::optional<QuicTransportSettings> settings) {
  g_test_settings = std::move(settings);
}

Expected<QuicTransportSettings, Hysteria2RuntimeError> session_transport_settings(bool salamander) {
  // Starts from the override when one is set, otherwise from the defaults.
  QuicTransportSettings settings = g_test_settings.value_or(QuicTransportSettings{});
  if (salamander) {
    // Every datagram grows by the 8-byte salt.
    if (settings.max_udp_payload_size > 0xFFFF || settings.max_udp_payload_size < kSalamanderSaltBytes + 1200 ||
        settings.max_tx_udp_payload_size < kSalamanderSaltBytes + 1200) {
      // After the salt is removed, at least 1200 bytes must remain in each direction, and the
      // receive size must not exceed 0xFFFF. Settings that fail these checks are refused rather
      // than clamped.
      return unexpected(Kind::InvalidConfiguration);
    }
    // Example: the default 1472 becomes 1464, so a salted datagram is still 1472 bytes on the
    // wire.
    settings.max_udp_payload_size -= kSalamanderSaltBytes;
    settings.max_tx_udp_payload_size -= kSalamanderSaltBytes;
  }
  return settings;
}

Expected<HeaderList, Hysteria2RuntimeError> build_auth_request(const Hysteria2ClientConfig& config) {
  // 96 random bytes become 192 lowercase hex characters, high nibble first; an entropy failure
  // aborts the whole request.
  auto padding = random_padding(96);
  if (!padding) return unexpected(padding.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string padding_text;
  padding_text.reserve(192);
  for (auto b : *padding) {
    padding_text.push_back(kHex[b >> 4]);
    padding_text.push_back(kHex[b & 15]);
  }
  std::uint64_t bps = config.receive_bandwidth_bps;
  // Rounds bits up to whole bytes: 9 gives (9+7)/8 = 2, 8 gives 1, 0 gives 0. Near UINT64_MAX the
  // +7 would wrap, so it saturates and UINT64_MAX/8 = 2305843009213693951 is sent.
  std::uint64_t rounded = bps > UINT64_MAX - 7 ? UINT64_MAX : bps + 7;
  HeaderList headers;
  headers.emplace_back(":method", "POST");
  headers.emplace_back(":scheme", "https");
  // The authority is fixed text, independent of the configured server name.
  headers.emplace_back(":authority", "hysteria");
  headers.emplace_back(":path", "/auth");
  // The secret is copied out of its wrapper into a plain header string here.
  headers.emplace_back("hysteria-auth", std::string(config.authentication.expose()));
  headers.emplace_back("hysteria-cc-rx", std::to_string(rounded / 8));
  headers.emplace_back("hysteria-padding", std::move(padding_text));
  return headers;
}

asio::awaitable<Expected<SharedSession, Hysteria2RuntimeError>> connect_session(const Hysteria2ClientConfig& config) {
  auto executor = co_await asio::this_coro::executor;
  // Steps 1-3: a bound, non-blocking, protected UDP socket.
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  auto local = local_bind_endpoint(config.server_address);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) co_return unexpected(Kind::UdpSocketFailed);
  // Non-blocking mode is set after a successful bind; any failure in open, bind or this call is
  // reported as UdpSocketFailed.
  socket.non_blocking(true, ec);
  if (ec) co_return unexpected(Kind::UdpSocketFailed);
  // Protection runs while this function still owns the socket, before the connection can send
  // anything through it.
  if (auto protected_ = protect_socket(socket.native_handle(), config); !protected_) {
    co_return unexpected(protected_.error());
  }
  // Steps 5-8: Salamander, payload sizes, TLS.
  auto transport = session_transport_settings(config.salamander.has_value());
  if (!transport) co_return unexpected(transport.error());
  auto tls = build_quic_client_config(config.pins, config.trust_anchors);
  if (!tls) co_return unexpected(tls.error());
  // Step 9: start the connection.
  QuicConnection::Options options{config.server_address, config.server_name, config.salamander, *tls, *transport};
  auto connection = QuicConnection::start(std::move(socket), std::move(options));
  if (!connection) co_return unexpected(Kind::InvalidServerName);
  // Step 10: the handshake within the connect time-out.
  switch (co_await connection->wait_handshake(deadline_after(config.timeout.connect()))) {
    case HandshakeOutcome::Completed: break;
    case HandshakeOutcome::TimedOut: co_return unexpected(Kind::QuicConnectTimedOut);
    case HandshakeOutcome::Failed: co_return unexpected(Kind::QuicConnectFailed);
  }
  // Steps 11-12: HTTP/3 (driven by the connection itself on this loop).
  if (!connection->start_http3()) co_return unexpected(Kind::Http3SetupFailed);
  // Steps 13-14: the authentication exchange within the handshake time-out.
  auto headers = build_auth_request(config);
  if (!headers) co_return unexpected(headers.error());
  // The deadline is taken after the headers are built, so generating the padding does not use up
  // the handshake time-out.
  auto deadline = deadline_after(config.timeout.handshake());
  auto [outcome, head] = co_await connection->request(std::move(*headers), deadline);
  if (outcome == AuthOutcome::TimedOut) co_return unexpected(Kind::HandshakeTimedOut);
  if (outcome == AuthOutcome::TransportFailed) co_return unexpected(Kind::AuthenticationTransportFailed);
  // Step 15: anything but 233 is a refusal.
  if (head.status != kAuthenticationOkStatus) {
    connection->close(0, "authentication rejected");
    co_return unexpected(Kind::AuthenticationRejected);
  }
  // Steps 16-17.
  co_return std::make_shared<Hysteria2Session>(std::move(connection), parse_udp_supported(head.first_udp_value));
}

}  // namespace qc::hysteria2

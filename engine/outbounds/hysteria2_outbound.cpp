// The data plane's use of the Hysteria 2 client.
#include "outbounds/hysteria2_outbound.h"


#include "hysteria2/client.h"
#include "runtime/egress_check.h"

namespace qc::outbounds {

namespace asio = boost::asio;
using contract::TunRuntimeError;
using runtime::StartError;

namespace {

// Only the error's text is kept, wrapped as an outbound-kind runtime error.
TunRuntimeError wrap(const hysteria2::Hysteria2RuntimeError& error) {
  return TunRuntimeError::outbound(std::string(error.text()));
}

// Stream errors are the relay's own failure; its half-close finishes the
// QUIC stream's sending side.
class Hysteria2ByteStream final : public contract::ByteStream {
 public:
  explicit Hysteria2ByteStream(hysteria2::Hysteria2TcpStream stream) : stream_(std::move(stream)) {}
  // A failed read drops the client's error and reports a plain TcpRelay failure; on success the
  // byte count the stream returns is passed on unchanged.
  asio::awaitable<Expected<std::size_t, TunRuntimeError>> read(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.async_read_some(buffer);
    if (!read) co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::TcpRelay));
    co_return *read;
  }
  asio::awaitable<Expected<void, TunRuntimeError>> write_all(std::span<const std::uint8_t> bytes) override {
    auto written = co_await stream_.async_write_all(bytes);
    if (!written) co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::TcpRelay));
    co_return Expected<void, TunRuntimeError>();
  }
  asio::awaitable<Expected<void, TunRuntimeError>> shutdown_write() override {
    // shut_ is set before the attempt, so a second call returns success without touching the
    // stream, even when the first shutdown failed.
    if (shut_) co_return Expected<void, TunRuntimeError>();
    shut_ = true;
    if (!stream_.shutdown_write()) co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::TcpRelay));
    co_return Expected<void, TunRuntimeError>();
  }

 private:
  hysteria2::Hysteria2TcpStream stream_;
  bool shut_ = false;
};

// Adapts the same stream type to the egress check: failures become false or nullopt, and finish
// ignores the shutdown's result.
class HysteriaTraceStream final : public runtime::TraceStream {
 public:
  explicit HysteriaTraceStream(hysteria2::Hysteria2TcpStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) override {
    co_return (co_await stream_.async_write_all(bytes)).has_value();
  }
  asio::awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_.async_read_some(buffer);
    if (!read) co_return std::nullopt;
    co_return *read;
  }
  asio::awaitable<void> finish() override {
    (void)stream_.shutdown_write();
    co_return;
  }

 private:
  hysteria2::Hysteria2TcpStream stream_;
};

}  // namespace

asio::awaitable<Expected<contract::OpenedTcp, TunRuntimeError>> Hysteria2Outbound::open_tcp(
    contract::Destination destination) {
  // The local copy holds the client for the whole coroutine; client_ is not read again after the
  // first suspension.
  auto client = client_;
  // Failing to get a session returns at once, with no retry.
  auto session = co_await client->usable_session();
  if (!session) co_return unexpected(wrap(session.error()));
  auto stream = co_await client->open_tcp_on(*session, destination);
  if (!stream) {
    // Retried once, and only when the session's connection has ended meanwhile.
    if (!(*session)->close_reason()) co_return unexpected(wrap(stream.error()));
    // The second open uses whatever session reconnect_if_current returns; a failure there or on
    // that open is returned, and there is no third try.
    auto replacement = co_await client->reconnect_if_current(*session);
    if (!replacement) co_return unexpected(wrap(replacement.error()));
    stream = co_await client->open_tcp_on(*replacement, destination);
    if (!stream) co_return unexpected(wrap(stream.error()));
  }
  // The OpenedTcp's second member is left null for this outbound.
  co_return contract::OpenedTcp{std::make_unique<Hysteria2ByteStream>(std::move(*stream)), nullptr};
}

// A null client makes this a no-op.
void Hysteria2Outbound::renew_for_network_change() {
  if (client_) client_->close_for_path_change();
}

// With no client, UDP is reported as carried; otherwise the client's udp_supported decides.
bool Hysteria2Outbound::carries_udp() const { return !client_ || client_->udp_supported(); }

asio::awaitable<Expected<std::string, StartError>> Hysteria2Outbound::verify_egress(
    runtime::VerificationConfig verification) {
  // Unlike open_tcp, this opens through client->open_tcp with no session retry, and every failure
  // there maps to connection_failed; the stream is then handed to the trace check, whose result is
  // returned.
  auto client = client_;
  auto destination = contract::Destination::parse(verification.host, verification.port);
  if (!destination) co_return unexpected(StartError::invalid_configuration);
  auto stream = co_await client->open_tcp(*destination);
  if (!stream) co_return unexpected(StartError::connection_failed);
  HysteriaTraceStream trace(std::move(*stream));
  co_return co_await runtime::check_egress_on(trace, verification);
}

// Wraps the client as a proxy-kind data-plane outbound.
tun::TunOutbound hysteria2(std::shared_ptr<hysteria2::Hysteria2Client> client) {
  return tun::TunOutbound::proxy(std::make_shared<Hysteria2Outbound>(std::move(client)));
}

namespace {

asio::awaitable<Expected<std::shared_ptr<ProxyOutbound>, StartError>> make_hysteria2(
    core::EndpointConfig endpoint, asio::ip::tcp::endpoint server, std::shared_ptr<ProxyOutbound> relay,
    ClientSettings settings) {
  // Hysteria 2 cannot run over another client, matching relays being false in hysteria2_protocol.
  if (relay) co_return unexpected(StartError::unsupported_profile);
  // The server's TCP endpoint is reused as a UDP endpoint with the same address and port, since
  // QUIC runs over UDP.
  hysteria2::Hysteria2RuntimeOptions options{.server_address = asio::ip::udp::endpoint(server.address(), server.port()),
                                             .receive_bandwidth_bps = settings.receive_bandwidth_bps,
                                             .timeout = settings.timeout,
                                             .socket_protector = settings.socket_protector,
                                             .require_socket_protection = settings.require_socket_protection};
  // Precondition: the endpoint holds a Hysteria 2 configuration, as the protocol's serves check
  // requires.
  auto config = hysteria2::Hysteria2ClientConfig::from_endpoint(*endpoint.hysteria2(), std::move(options));
  if (!config) co_return unexpected(StartError::invalid_configuration);
  if (settings.hysteria2_trust_anchors) config->trust_anchors = settings.hysteria2_trust_anchors;
  // A configuration that fails validation is reported as connection_failed, not
  // invalid_configuration.
  if (!config->validate()) co_return unexpected(StartError::connection_failed);
  // The client connects here, so an unreachable server fails the start at this point.
  auto client = co_await hysteria2::Hysteria2Client::connect(std::move(*config));
  if (!client) co_return unexpected(StartError::connection_failed);
  co_return std::make_shared<Hysteria2Outbound>(std::move(*client));
}

}  // namespace

// relays is false: this client cannot carry another client's connection.
OutboundProtocol hysteria2_protocol() {
  return OutboundProtocol{[](const core::EndpointConfig& endpoint) { return endpoint.hysteria2() != nullptr; }, false,
                          &make_hysteria2};
}

}  // namespace qc::outbounds

// The data plane's use of the VLESS+REALITY+Vision client.
#include "outbounds/vless_outbound.h"

#include "contract/host.h"
#include "runtime/egress_check.h"
#include "vless/client.h"

namespace qc::outbounds {

namespace asio = boost::asio;
using contract::TunRuntimeError;
using runtime::StartError;

namespace {

// The client error's message is kept, wrapped as an outbound-kind runtime error.
TunRuntimeError wrap(const vless::VlessRealityVisionRuntimeError& error) {
  return TunRuntimeError::outbound(error.message());
}

// The stream's errors are the client's own, shown by their message. Its
// half-close is the session's close (close_notify, then the transport's
// half-close); the server still sends what it has after it.
class VlessByteStream final : public contract::ByteStream {
 public:
  explicit VlessByteStream(vless::StreamPtr stream) : stream_(std::move(stream)) {}
  // Unlike the Hysteria 2 stream, read and write failures keep the client's message.
  asio::awaitable<Expected<std::size_t, TunRuntimeError>> read(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_->read(buffer);
    if (!read) co_return unexpected(wrap(read.error()));
    co_return *read;
  }
  asio::awaitable<Expected<void, TunRuntimeError>> write_all(std::span<const std::uint8_t> bytes) override {
    auto written = co_await stream_->write_all(bytes);
    if (!written) co_return unexpected(wrap(written.error()));
    co_return Expected<void, TunRuntimeError>();
  }
  asio::awaitable<Expected<void, TunRuntimeError>> shutdown_write() override {
    // closed_ is set before the close is awaited, so the close runs at most once; a later call
    // returns success even when that close failed.
    if (closed_) co_return Expected<void, TunRuntimeError>();
    closed_ = true;
    auto closed = co_await stream_->close();
    if (!closed) co_return unexpected(wrap(closed.error()));
    co_return Expected<void, TunRuntimeError>();
  }
  // True here; the Hysteria 2 stream leaves this to the base class.
  bool close_is_checked() const noexcept override { return true; }

 private:
  vless::StreamPtr stream_;
  bool closed_ = false;
};

class VlessTraceStream final : public runtime::TraceStream {
 public:
  explicit VlessTraceStream(vless::StreamPtr stream) : stream_(std::move(stream)) {}
  asio::awaitable<bool> write_all(std::span<const std::uint8_t> bytes) override {
    co_return (co_await stream_->write_all(bytes)).has_value();
  }
  asio::awaitable<std::optional<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto read = co_await stream_->read(buffer);
    if (!read) co_return std::nullopt;
    co_return *read;
  }
  // Awaits the whole close and ignores its result.
  asio::awaitable<void> finish() override { (void)co_await stream_->close(); }

 private:
  vless::StreamPtr stream_;
};

}  // namespace

asio::awaitable<Expected<contract::OpenedTcp, TunRuntimeError>> VlessOutbound::open_tcp(
    contract::Destination destination) {
  // The local copy holds the client across the suspension below.
  auto client = client_;
  // The VLESS client opens the stream itself; there is no session retry here, and its error is
  // wrapped with its message.
  auto stream = co_await client->open_tcp(std::move(destination));
  if (!stream) co_return unexpected(wrap(stream.error()));
  co_return contract::OpenedTcp{std::make_unique<VlessByteStream>(std::move(*stream)), nullptr};
}

asio::awaitable<Expected<std::string, StartError>> VlessOutbound::verify_egress(
    runtime::VerificationConfig verification) {
  // An unparsable host or port gives invalid_configuration and any open failure connection_failed;
  // the trace check on the opened stream decides the rest.
  auto client = client_;
  auto destination = contract::Destination::parse(verification.host, verification.port);
  if (!destination) co_return unexpected(StartError::invalid_configuration);
  auto stream = co_await client->open_tcp(std::move(*destination));
  if (!stream) co_return unexpected(StartError::connection_failed);
  VlessTraceStream trace(std::move(*stream));
  co_return co_await runtime::check_egress_on(trace, verification);
}

tun::TunOutbound vless(std::shared_ptr<vless::VlessRealityVisionClient> client) {
  return tun::TunOutbound::proxy(std::make_shared<VlessOutbound>(std::move(client)));
}

// Null for non-proxy outbounds and for proxies of another protocol, such as Hysteria 2.
std::shared_ptr<vless::VlessRealityVisionClient> vless_client_of(const tun::TunOutbound& outbound) {
  if (!outbound.is_proxy_client()) return nullptr;
  auto found = std::dynamic_pointer_cast<VlessOutbound>(outbound.shared());
  return found ? found->client() : nullptr;
}

namespace {

asio::awaitable<Expected<std::shared_ptr<ProxyOutbound>, StartError>> make_vless(
    core::EndpointConfig endpoint, asio::ip::tcp::endpoint server, std::shared_ptr<ProxyOutbound> relay,
    ClientSettings settings) {
  std::shared_ptr<vless::VlessRealityVisionClient> upstream;
  // Only a VLESS outbound can be the upstream relay; its client is passed on, and any other proxy
  // gives unsupported_profile.
  if (relay) {
    auto relay_client = std::dynamic_pointer_cast<VlessOutbound>(relay);
    if (!relay_client) co_return unexpected(StartError::unsupported_profile);
    upstream = relay_client->client();
  }
  // The TCP endpoint goes to the client as given, along with the relay's client when there is one.
  vless::VlessRealityVisionRuntimeOptions options{.server_address = server,
                                                  .timeout = settings.timeout,
                                                  .reality_client_version = settings.reality_client_version,
                                                  .initial_padding_bytes = settings.initial_padding_bytes,
                                                  .socket_protector = settings.socket_protector,
                                                  .require_socket_protection = settings.require_socket_protection,
                                                  .upstream_relay = std::move(upstream)};
  // Precondition: the endpoint holds a VLESS configuration, as the protocol's serves check
  // requires.
  auto config = vless::VlessRealityVisionClientConfig::from_endpoint(*endpoint.vless(), std::move(options));
  if (!config) co_return unexpected(StartError::invalid_configuration);
  // The REALITY anchors always come from settings, unlike the optional Hysteria 2 override.
  config->trust_anchors = settings.reality_trust_anchors;
  // create is not awaited, and its failure is reported as invalid_configuration rather than
  // connection_failed.
  auto client = vless::VlessRealityVisionClient::create(std::move(*config));
  if (!client) co_return unexpected(StartError::invalid_configuration);
  co_return std::make_shared<VlessOutbound>(std::move(*client));
}

}  // namespace

// relays is true, so make_vless may be handed a relay client.
OutboundProtocol vless_protocol() {
  return OutboundProtocol{[](const core::EndpointConfig& endpoint) { return endpoint.vless() != nullptr; }, true,
                          &make_vless};
}

}  // namespace qc::outbounds

/*
 * Turns an endpoint description plus runtime options into a checked client config, and opens
 * proxied streams with that config. from_endpoint and create both run validate, so a client never
 * holds a config that fails it. Each open either connects directly with socket protection or opens
 * a TCP stream through the upstream relay client. It then finishes the REALITY handshake, writes
 * the VLESS request and one Vision opening frame, and wraps the TLS stream in a
 * VlessRealityVisionStream that shares the client's counters. The debug strings report only
 * whether the protector and relay are set, never their contents.
 */
#include "vless/client.h"

#include <sstream>

#include "reality/tls_stream.h"
#include "vless/relay_transport.h"
#include "vless/udp_session.h"

namespace qc::vless {

namespace asio = boost::asio;
using Error = VlessRealityVisionRuntimeError;

namespace {

// Largest initial_padding_bytes that validate accepts: 16384 passes, 16385 fails.
constexpr std::uint64_t kMaxInitialPadding = 16384;

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Prints presence only, in an Option-like form, so debug output never shows the protector or relay
// themselves.
const char* configured(bool present) { return present ? "Some(\"configured\")" : "None"; }

}  // namespace

std::string VlessRealityVisionRuntimeOptions::debug_string() const {
  std::ostringstream out;
  out << "VlessRealityVisionRuntimeOptions { server_address: " << endpoint_text(server_address)
      << ", timeout: " << timeout.debug_string() << ", reality_client_version: [" << int(reality_client_version[0])
      << ", " << int(reality_client_version[1]) << ", " << int(reality_client_version[2])
      << "], initial_padding_bytes: " << initial_padding_bytes
      << ", socket_protector: " << configured(socket_protector != nullptr)
      << ", require_socket_protection: " << (require_socket_protection ? "true" : "false")
      << ", upstream_relay: " << configured(upstream_relay != nullptr) << " }";
  return out.str();
}

Expected<VlessRealityVisionClientConfig, Error> VlessRealityVisionClientConfig::from_endpoint(
    const core::VlessRealityVisionConfig& endpoint, VlessRealityVisionRuntimeOptions options) {
  // Only the "chrome" fingerprint is accepted; anything else fails before the user id is parsed.
  if (endpoint.fingerprint != "chrome") return unexpected(Error(Error::Kind::UnsupportedFingerprint));
  auto user_id = UserId::parse(endpoint.user_id.expose());
  if (!user_id) return unexpected(Error(user_id.error()));
  // A missing short id is passed on as an empty string.
  auto reality = reality::RealityClientConfig::create(endpoint.public_key, endpoint.short_id.value_or(""));
  if (!reality) return unexpected(Error(reality.error()));
  // The runtime options, not the endpoint, decide the REALITY client version.
  reality->client_version = options.reality_client_version;
  VlessRealityVisionClientConfig config{options.server_address,
                                        endpoint.server_name,
                                        *user_id,
                                        *reality,
                                        options.timeout,
                                        options.initial_padding_bytes,
                                        std::move(options.socket_protector),
                                        options.require_socket_protection,
                                        std::move(options.upstream_relay)};
  if (auto valid = config.validate(); !valid) return unexpected(valid.error());
  return config;
}

Expected<void, Error> VlessRealityVisionClientConfig::validate() const {
  // server_name must be 1 to 253 bytes of pure ASCII. Any byte of 0x80 or above, as in a UTF-8
  // encoded non-ASCII name, is rejected.
  if (server_name.empty() || server_name.size() > 253) return unexpected(Error(Error::Kind::InvalidConfiguration));
  for (unsigned char c : server_name)
    if (c >= 0x80) return unexpected(Error(Error::Kind::InvalidConfiguration));
  if (initial_padding_bytes > kMaxInitialPadding) return unexpected(Error(Error::Kind::InvalidConfiguration));
  // Asking for protection without supplying a protector has its own error kind, distinct from
  // InvalidConfiguration.
  if (require_socket_protection && !socket_protector) return unexpected(Error(Error::Kind::SocketProtectionRequired));
  return {};
}

std::string VlessRealityVisionClientConfig::debug_string() const {
  std::ostringstream out;
  out << "VlessRealityVisionClientConfig { server_address: " << endpoint_text(server_address) << ", server_name: \""
      << server_name << "\", user_id: " << user_id << ", reality: " << reality
      << ", timeout: " << timeout.debug_string() << ", initial_padding_bytes: " << initial_padding_bytes
      << ", socket_protector: " << configured(socket_protector != nullptr)
      << ", require_socket_protection: " << (require_socket_protection ? "true" : "false")
      << ", upstream_relay: " << configured(upstream_relay != nullptr) << " }";
  return out.str();
}

Expected<std::shared_ptr<VlessRealityVisionClient>, Error> VlessRealityVisionClient::create(
    VlessRealityVisionClientConfig config) {
  if (auto valid = config.validate(); !valid) return unexpected(valid.error());
  // Plain new is used because the constructor is private. Owning the client through a shared_ptr
  // is what shared_from_this in open_stream depends on.
  return std::shared_ptr<VlessRealityVisionClient>(new VlessRealityVisionClient(std::move(config)));
}

asio::awaitable<Expected<StreamPtr, Error>> VlessRealityVisionClient::open_stream(RequestHeader header) {
  // Keeps the client (and so its relay chain) alive while the open runs.
  auto self = shared_from_this();
  const auto& cfg = config_;
  // Expected has no empty state, so tls starts as a placeholder error. Each branch below either
  // overwrites it or returns first.
  Expected<reality::RealityTlsStream::Ptr, reality::RealityError> tls =
      unexpected(reality::RealityError(reality::RealityErrorKind::InvalidConfiguration));
  if (!cfg.upstream_relay) {
    tls = co_await reality::RealityTlsStream::connect_protected(
        cfg.server_address, cfg.server_name, cfg.reality, cfg.timeout.connect(), cfg.timeout.handshake(),
        cfg.socket_protector, cfg.require_socket_protection, cfg.trust_anchors);
  } else {
    // The relay is asked for the server's IP literal and port, not server_name. A parse failure
    // reports InvalidConfiguration.
    auto target = contract::Destination::parse(cfg.server_address.address().to_string(), cfg.server_address.port());
    if (!target) co_return unexpected(Error(Error::Kind::InvalidConfiguration));
    // Relay settings are checked before the relay stream is opened, so a bad name or handshake
    // timeout costs no connection.
    if (auto checked = reality::RealityTlsStream::check_relay_settings(cfg.server_name, cfg.timeout.handshake());
        !checked)
      co_return unexpected(Error(checked.error()));
    auto relay_stream = co_await cfg.upstream_relay->open_tcp(*target);
    // The relay's own error is dropped and reported as a RelayConnection REALITY error.
    if (!relay_stream)
      co_return unexpected(Error(reality::RealityError(reality::RealityErrorKind::RelayConnection)));
    tls = co_await reality::RealityTlsStream::connect_over_transport(
        std::make_unique<RelayTransport>(std::move(*relay_stream)), cfg.server_name, cfg.reality,
        cfg.timeout.handshake(), cfg.trust_anchors);
  }
  if (!tls) co_return unexpected(Error(tls.error()));

  VisionEncoder encoder(cfg.user_id);
  // The opening frame carries the continue command, no payload and the configured padding.
  auto opening = encoder.encode(kVisionCommandContinue, {}, cfg.initial_padding_bytes);
  if (!opening) co_return unexpected(Error(opening.error()));
  std::vector<std::uint8_t> request = header.encode_vision();
  // Header and opening frame are two writes and never carry payload.
  if (auto written = co_await (*tls)->write_all(request); !written) co_return unexpected(Error(written.error()));
  if (auto written = co_await (*tls)->write_all(*opening); !written) co_return unexpected(Error(written.error()));
  // Header and opening frame are counted as protocol overhead only after both writes succeed.
  counters_->record_protocol_overhead(request.size() + opening->size());
  // Only the TCP form counts payload on the stream; a mux-form stream records overhead but no
  // uplink or downlink payload.
  co_return std::make_unique<VlessRealityVisionStream>(std::move(*tls), cfg.user_id, std::move(encoder), counters_,
                                                       static_cast<std::size_t>(cfg.initial_padding_bytes),
                                                       header.is_tcp());
}

asio::awaitable<Expected<StreamPtr, Error>> VlessRealityVisionClient::open_tcp(contract::Destination destination) {
  co_return co_await open_stream(RequestHeader::tcp(config_.user_id, std::move(destination)));
}

asio::awaitable<Expected<std::unique_ptr<VlessRealityVisionUdpSession>, Error>> VlessRealityVisionClient::open_udp(
    contract::Destination destination) {
  // UDP rides a mux-form stream. The destination goes to the session for XUDP framing, not into
  // the header.
  auto stream = co_await open_stream(RequestHeader::mux(config_.user_id));
  if (!stream) co_return unexpected(stream.error());
  co_return std::make_unique<VlessRealityVisionUdpSession>(std::move(*stream), std::move(destination), counters_);
}

std::string VlessRealityVisionClient::debug_string() const {
  // Includes a live counters snapshot, so two calls can print different numbers.
  return "VlessRealityVisionClient { server_address: " + endpoint_text(config_.server_address) +
         ", counters: " + counters_->snapshot().debug_string() + ", .. }";
}

}  // namespace qc::vless

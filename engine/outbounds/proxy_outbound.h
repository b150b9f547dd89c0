#pragma once
// A proxy client as the data plane's outbound, and how each proxy protocol
// is registered: which endpoints it serves and how its client is built from
// one. The preparation builds candidates through this list alone, so it
// names no protocol; a new protocol is a file pair here plus one line in
// protocols.cpp.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "contract/outbound.h"
#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"
#include "core/endpoint.h"
#include "kit/expected.h"
#include "outbounds/trust_anchors.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"
#include "tun/outbound.h"

namespace qc::outbounds {

class ProxyOutbound : public contract::Outbound {
 public:
  // The exit country seen through a fresh stream of this client to the
  // trace service: invalid_configuration (bad host, port 0),
  // connection_failed (no stream) or egress_verification_failed.
  virtual boost::asio::awaitable<Expected<std::string, runtime::StartError>> verify_egress(
      runtime::VerificationConfig verification) = 0;
};

// What every client of one pool is built with.
struct ClientSettings {
  contract::TimeoutPolicy timeout;
  std::uint64_t receive_bandwidth_bps = 0;
  std::uint64_t initial_padding_bytes = 0;
  contract::SharedSocketProtector socket_protector;
  bool require_socket_protection = false;
  std::array<std::uint8_t, 3> reality_client_version{26, 3, 27};
  // Roots of the clients' web-PKI decisions: the platform's; tests put their own CA here.
  reality::RootStore reality_trust_anchors = reality::public_roots();
  std::shared_ptr<const hysteria2::TrustAnchors> hysteria2_trust_anchors;  // null: built-in
};

struct OutboundProtocol {
  // Whether this protocol serves the endpoint.
  bool (*serves)(const core::EndpointConfig& endpoint);
  // Whether its clients can carry another client's connection (an upstream relay).
  bool relays;
  // Builds (and where the protocol needs it, connects) the client of `server`,
  // through `relay` when given. invalid_configuration, connection_failed or
  // unsupported_profile (a relay this protocol cannot go through).
  boost::asio::awaitable<Expected<std::shared_ptr<ProxyOutbound>, runtime::StartError>> (*make)(
      core::EndpointConfig endpoint, boost::asio::ip::tcp::endpoint server, std::shared_ptr<ProxyOutbound> relay,
      ClientSettings settings);
};

// Every registered protocol.
const std::vector<OutboundProtocol>& protocols();
// The protocol that serves `endpoint`, or null.
const OutboundProtocol* protocol_for(const core::EndpointConfig& endpoint);

// The proxy outbound behind a data-plane outbound, or null for the other kinds.
std::shared_ptr<ProxyOutbound> proxy_of(const tun::TunOutbound& outbound);

}  // namespace qc::outbounds

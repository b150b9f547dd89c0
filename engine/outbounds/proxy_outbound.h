#pragma once
// A proxy client as the data plane's outbound, and how each proxy protocol
// is registered: which endpoints it serves and how its client is built from
// one. The preparation builds candidates through this list alone, so it
// names no protocol. A new protocol is a file pair here and one line in
// protocols.cpp, beside its endpoint parser in core/ (<name>_endpoint.cpp,
// one line in endpoint_schemes()), whose endpoint type is an alternative of
// core::EndpointConfig; new client settings go to client_settings.h.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "contract/outbound.h"
#include "core/endpoint.h"
#include "kit/expected.h"
#include "outbounds/client_settings.h"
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

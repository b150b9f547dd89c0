#pragma once
// Turns one candidate endpoint into a working outbound: resolve its server,
// prepare an optional relay, build the client of the endpoint's protocol and
// run the egress check through it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/endpoint.h"
#include "kit/expected.h"
#include "prepare/preparation_context.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"
#include "outbounds/proxy_outbound.h"
#include "tun/outbound.h"

namespace qc::prepare {

// A prepared candidate: the record unchanged, its outbound (a proxy client's)
// and the verified exit country (absent without a check).
struct CandidateResult {
  runtime::CandidateStartConfig candidate;
  tun::TunOutbound outbound;
  std::optional<std::string> exit_country;
};

struct PreparedEndpoint {
  tun::TunOutbound outbound;
  std::optional<std::string> exit_country;
};

// A socket-address literal ("a.b.c.d:port", "[v6]:port") without DNS;
// otherwise host:port with the host resolved through the context's servers.
// invalid_configuration for a missing or bad port, connection_failed when
// resolution fails.
boost::asio::awaitable<Expected<boost::asio::ip::tcp::endpoint, runtime::StartError>> resolve_address(
    std::string address, CandidatePreparationContext context);

// The relay's client (of a protocol that can relay); nothing is dialled here.
boost::asio::awaitable<Expected<std::shared_ptr<outbounds::ProxyOutbound>, runtime::StartError>> prepare_relay(
    std::string relay_uri, std::string relay_address, CandidatePreparationContext context);

// Builds the client (connecting where the protocol has a session) and runs
// the egress check when the context has a verification.
boost::asio::awaitable<Expected<PreparedEndpoint, runtime::StartError>> prepare_endpoint(
    core::EndpointConfig endpoint, boost::asio::ip::tcp::endpoint server_address,
    std::shared_ptr<outbounds::ProxyOutbound> relay, CandidatePreparationContext context);

// The whole preparation of one candidate, including the required exit
// country. Dropping it at any wait releases what it holds.
boost::asio::awaitable<Expected<CandidateResult, runtime::StartError>> prepare_candidate(
    runtime::CandidateStartConfig candidate, CandidatePreparationContext context);

// "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& address);

}  // namespace qc::prepare

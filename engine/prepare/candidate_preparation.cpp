/*
 * Prepares one candidate endpoint for use. Its server and optional relay addresses are parsed as
 * socket-address literals or resolved through the bootstrap resolver, the protocol's client is
 * built over them, and the egress check optionally runs through that client. prepare_candidate
 * drives these steps in order and turns each failure into a StartError. A relay address is
 * resolved first and then rendered back to text with socket_address_text, because prepare_relay
 * accepts only a literal.
 */
#include "prepare/candidate_preparation.h"

#include <boost/asio/ip/address.hpp>

#include "contract/host.h"
#include "prepare/bootstrap_resolver.h"

namespace qc::prepare {
namespace {

using boost::asio::ip::tcp;
using runtime::StartError;

// Digits with one optional leading "+", 0 to 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  // Example: "+443" gives 443 and "0080" gives 80. "65536" fails on its last digit, because the
  // bound is checked after every digit and value never wraps.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port", the port in plain digits.
std::optional<tcp::endpoint> socket_address_literal(std::string_view text) {
  // The last colon splits host from port, so the colons inside "[::1]:443" stay in the host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Unlike port_number alone, this refuses a "+" sign, so only plain digits make a literal.
  if (port_text.empty() || port_text.front() == '+') return std::nullopt;
  const auto port = port_number(port_text);
  if (!port) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    if (auto v6 = contract::parse_ipv6_literal(host.substr(1, host.size() - 2)))
      return tcp::endpoint(boost::asio::ip::address_v6(*v6), *port);
    return std::nullopt;
  }
  if (auto v4 = contract::parse_ipv4_literal(host)) return tcp::endpoint(boost::asio::ip::address_v4(*v4), *port);
  return std::nullopt;
}

bool same_country(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded, so "DE" matches "de". Strings of different lengths were
    // already rejected.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string socket_address_text(const tcp::endpoint& address) {
  // IPv6 is bracketed so that socket_address_literal parses the text back to the same endpoint.
  if (address.address().is_v6()) return "[" + address.address().to_string() + "]:" + std::to_string(address.port());
  return address.address().to_string() + ":" + std::to_string(address.port());
}

boost::asio::awaitable<Expected<tcp::endpoint, StartError>> resolve_address(std::string address,
                                                                           CandidatePreparationContext context) {
  if (auto literal = socket_address_literal(address)) co_return *literal;
  // Not a literal: the text after the last colon must still be a valid port. The text before it
  // goes to resolve_server, which returns IP literals itself and otherwise asks the context's DNS
  // servers, each exchange bounded by the client's connect timeout.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return unexpected(StartError::invalid_configuration);
  const auto port = port_number(std::string_view(address).substr(colon + 1));
  if (!port) co_return unexpected(StartError::invalid_configuration);
  auto resolved = co_await resolve_server(address.substr(0, colon), *port, context.dns_servers,
                                          context.client.timeout.connect(), context.client.socket_protector,
                                          context.client.require_socket_protection);
  // Every resolver failure (bad name, no entropy, no address) is reported as connection_failed.
  if (!resolved) co_return unexpected(StartError::connection_failed);
  co_return *resolved;
}

boost::asio::awaitable<Expected<std::shared_ptr<outbounds::ProxyOutbound>, StartError>> prepare_relay(
    std::string relay_uri, std::string relay_address, CandidatePreparationContext context) {
  auto endpoint = core::parse_endpoint(relay_uri);
  if (!endpoint) co_return unexpected(StartError::invalid_configuration);
  const auto* protocol = outbounds::protocol_for(*endpoint);
  if (!protocol) co_return unexpected(StartError::invalid_configuration);
  // A parsed protocol that cannot relay gives unsupported_profile rather than
  // invalid_configuration.
  if (!protocol->relays) co_return unexpected(StartError::unsupported_profile);
  auto address = socket_address_literal(relay_address);
  if (!address) co_return unexpected(StartError::invalid_configuration);
  // Named first: g++ 12 may destroy a temporary coroutine argument twice.
  auto settings = context.client;
  // Empty, so the relay itself is dialled directly and never through another relay.
  std::shared_ptr<outbounds::ProxyOutbound> no_relay;
  co_return co_await protocol->make(std::move(*endpoint), *address, std::move(no_relay), std::move(settings));
}

boost::asio::awaitable<Expected<PreparedEndpoint, StartError>> prepare_endpoint(
    core::EndpointConfig endpoint, tcp::endpoint server_address, std::shared_ptr<outbounds::ProxyOutbound> relay,
    CandidatePreparationContext context) {
  const auto* protocol = outbounds::protocol_for(endpoint);
  if (!protocol) co_return unexpected(StartError::invalid_configuration);
  auto settings = context.client;
  auto outbound = co_await protocol->make(std::move(endpoint), server_address, std::move(relay), std::move(settings));
  if (!outbound) co_return unexpected(outbound.error());
  // exit_country stays empty when the context has no verification.
  PreparedEndpoint prepared{tun::TunOutbound::proxy(*outbound), std::nullopt};
  if (context.verification) {
    auto country = co_await (*outbound)->verify_egress(*context.verification);
    if (!country) co_return unexpected(country.error());
    prepared.exit_country = std::move(*country);
  }
  co_return prepared;
}

boost::asio::awaitable<Expected<CandidateResult, StartError>> prepare_candidate(
    runtime::CandidateStartConfig candidate, CandidatePreparationContext context) {
  // One connection's preparations hold sockets a bounded number at a time.
  kit::SemaphorePermit permit = co_await context.permits.acquire();
  // The permit is held for the whole coroutine, so it is released only when preparation ends or
  // the coroutine is dropped.
  auto endpoint = core::parse_endpoint(candidate.endpoint_uri);
  if (!endpoint) co_return unexpected(StartError::invalid_configuration);
  auto server = co_await resolve_address(candidate.server_address, context);
  if (!server) co_return unexpected(server.error());
  // The resolved port must equal the endpoint URI's port. For example, server "host:443" with a
  // URI on 8443 gives invalid_configuration.
  if (server->port() != endpoint->port()) co_return unexpected(StartError::invalid_configuration);

  std::shared_ptr<outbounds::ProxyOutbound> relay;
  // Relay URI and relay address must come together; either one without the other is
  // invalid_configuration.
  if (candidate.relay_endpoint_uri.has_value() != candidate.relay_server_address.has_value())
    co_return unexpected(StartError::invalid_configuration);
  if (candidate.relay_endpoint_uri) {
    auto relay_server = co_await resolve_address(*candidate.relay_server_address, context);
    if (!relay_server) co_return unexpected(relay_server.error());
    // Copied, since candidate is moved whole into the result at the end.
    std::string relay_uri = *candidate.relay_endpoint_uri;
    std::string relay_address = socket_address_text(*relay_server);
    auto prepared_relay = co_await prepare_relay(std::move(relay_uri), std::move(relay_address), context);
    if (!prepared_relay) co_return unexpected(prepared_relay.error());
    relay = std::move(*prepared_relay);
  }

  auto prepared = co_await prepare_endpoint(std::move(*endpoint), *server, std::move(relay), context);
  if (!prepared) co_return unexpected(prepared.error());
  // Without verification exit_country is empty, so any required country then fails as
  // exit_country_mismatch. The comparison ignores ASCII case.
  if (context.required_exit_country &&
      (!prepared->exit_country || !same_country(*prepared->exit_country, *context.required_exit_country)))
    co_return unexpected(StartError::exit_country_mismatch);
  co_return CandidateResult{std::move(candidate), std::move(prepared->outbound), std::move(prepared->exit_country)};
}

}  // namespace qc::prepare

/*
 * Routes each tunnel flow from a snapshot of an immutable RouteTable held by shared_ptr. route()
 * takes the flow's domain from the DNS engine, asks the table's policy router, and turns the
 * answer into block, direct, or a proxy outbound with its destination. A replacement table is
 * validated first (prepare_routes), then swapped in under an exclusive lock (install_routes),
 * which also gives the DNS engine the new router and any resolvers.
 */
#include "tun/routed.h"

#include <mutex>

namespace qc::tun {

using Kind = TunRuntimeError::Kind;

Expected<std::shared_ptr<const RouteTable>, TunRuntimeError> RouteTable::create(policy::SharedPolicyRouter router,
                                                                               OutboundMap outbounds) {
  // Any Direct or Routed entry makes the whole table ConfigInvalid.
  for (const auto& [tag, outbound] : outbounds) {
    if (outbound.kind() == TunOutbound::Kind::Direct || outbound.kind() == TunOutbound::Kind::Routed) {
      return unexpected(TunRuntimeError(Kind::ConfigInvalid));
    }
  }
  if (!router) return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  // Every pool tag the router can pick must have an entry: with pool tags {a, b} and a map holding
  // only a, creation fails.
  for (const auto& tag : router->pool_tags()) {
    if (!outbounds.count(tag)) return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  }
  return std::make_shared<const RouteTable>(RouteTable{std::move(router), std::move(outbounds)});
}

Expected<RouteUpdate, TunRuntimeError> RouteUpdate::with_resolvers(RouteUpdate update, dns::ResolverList resolvers) {
  if (resolvers.empty() || resolvers.size() > dns::DnsEngine::kMaxResolvers) {
    return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  }
  update.resolvers = std::move(resolvers);
  return update;
}

Expected<std::shared_ptr<RoutedTun>, TunRuntimeError> RoutedTun::create(policy::SharedPolicyRouter router,
                                                                       dns::SharedDnsEngine dns,
                                                                       SharedDirectConnector direct,
                                                                       OutboundMap outbounds) {
  if (!dns || !direct) return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  auto table = RouteTable::create(std::move(router), std::move(outbounds));
  if (!table) return unexpected(table.error());
  return std::make_shared<RoutedTun>(std::move(dns), std::move(direct), std::move(*table));
}

std::shared_ptr<const RouteTable> RoutedTun::current() const {
  // Copies the pointer under a shared lock, so the caller keeps that table alive even if
  // install_routes swaps routes_ in the meantime.
  std::shared_lock lock(lock_);
  return routes_;
}

Expected<RouteDecision, TunRuntimeError> RoutedTun::route(const boost::asio::ip::address& address, std::uint16_t port,
                                                          bool udp) const {
  // On the virtual DNS address only port 53 goes on to routing; any other port there gets the
  // default decision, which is Block.
  if (auto virtual_dns = dns_address(); virtual_dns && *virtual_dns == address && port != 53) {
    return RouteDecision{};
  }
  const std::optional<std::string> name = dns_->domain_for(address);
  // One snapshot serves the whole decision, so the router and the outbound map always come from
  // the same table.
  const auto table = current();
  std::optional<std::string_view> domain;
  if (name) domain = *name;
  const policy::PolicyDecision decision = table->router->route(domain, address, port, udp);
  RouteDecision out;
  switch (decision.kind) {
    case policy::PolicyDecision::Kind::Block:
      return out;
    case policy::PolicyDecision::Kind::Direct:
      out.kind = RouteDecision::Kind::Direct;
      out.address = address;
      out.port = port;
      return out;
    case policy::PolicyDecision::Kind::Proxy:
      break;
  }
  auto found = table->outbounds.find(decision.tag);
  // The decision's tag can still name no outbound in this table; that is reported as ConfigInvalid
  // rather than handled some other way.
  if (found == table->outbounds.end()) return unexpected(TunRuntimeError(Kind::ConfigInvalid));
  // A known name takes the place of the address: a flow whose address the DNS engine maps to
  // example.com, on port 443, becomes destination example.com:443. Without a name, the raw address
  // is used.
  contract::Host host = contract::Host::from_address(address);
  if (name) {
    auto parsed = contract::Host::parse(*name);
    if (!parsed) return unexpected(TunRuntimeError::network(parsed.error()));
    host = std::move(*parsed);
  }
  auto destination = contract::Destination::create(std::move(host), port);
  if (!destination) return unexpected(TunRuntimeError::network(destination.error()));
  out.kind = RouteDecision::Kind::Proxy;
  out.outbound = found->second;
  out.destination = std::move(*destination);
  out.tag = decision.tag;
  return out;
}

policy::SharedPolicyRouter RoutedTun::policy() const { return current()->router; }

Expected<RouteUpdate, TunRuntimeError> RoutedTun::prepare_routes(policy::SharedPolicyRouter router,
                                                                 OutboundMap outbounds) {
  auto table = RouteTable::create(std::move(router), std::move(outbounds));
  if (!table) return unexpected(table.error());
  // Resolvers stay unset, so installing this update keeps the DNS engine's current resolvers;
  // with_resolvers adds them.
  return RouteUpdate{std::nullopt, std::move(*table)};
}

void RoutedTun::install_routes(RouteUpdate update) {
  std::unique_lock lock(lock_);
  // Under the exclusive lock, the DNS engine gets its resolvers and router before routes_ changes;
  // the resolver replacement's result is ignored.
  if (update.resolvers) (void)dns_->replace_resolvers(std::move(*update.resolvers));
  dns_->replace_router(update.table->router);
  routes_ = std::move(update.table);
}

Expected<void, TunRuntimeError> RoutedTun::replace_routes(policy::SharedPolicyRouter router, OutboundMap outbounds) {
  // Validation finishes before any state changes, so a bad router or map leaves the running table
  // untouched.
  auto update = prepare_routes(std::move(router), std::move(outbounds));
  if (!update) return unexpected(update.error());
  install_routes(std::move(*update));
  return {};
}

void RoutedTun::set_dns_address(std::optional<boost::asio::ip::address> address) {
  std::unique_lock lock(lock_);
  dns_address_ = address;
}

std::optional<boost::asio::ip::address> RoutedTun::dns_address() const {
  std::shared_lock lock(lock_);
  return dns_address_;
}

std::string RoutedTun::debug_string() const {
  const auto table = current();
  // pool_count is the size of the outbound map.
  return "RoutedTun { policy: " + table->router->debug_string() +
         ", pool_count: " + std::to_string(table->outbounds.size()) + ", .. }";
}

}  // namespace qc::tun

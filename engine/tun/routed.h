#pragma once
// The routed outbound: per flow, the DNS engine names a fake or learnt
// address, the policy router decides, and the route table gives the pool's
// outbound. The table is replaced live; decisions already made keep theirs.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "contract/destination.h"
#include "dns/dns_engine.h"
#include "policy/policy_router.h"
#include "tun/outbound.h"

namespace qc::tun {

using OutboundMap = std::map<std::string, TunOutbound>;

struct RouteTable {
  policy::SharedPolicyRouter router;
  OutboundMap outbounds;
  // Every outbound a proxy client or a pool; the main tag and every pool tag present.
  static Expected<std::shared_ptr<const RouteTable>, TunRuntimeError> create(policy::SharedPolicyRouter router,
                                                                            OutboundMap outbounds);
};

struct RouteUpdate {
  std::optional<dns::ResolverList> resolvers;
  std::shared_ptr<const RouteTable> table;
  // 1 to 4 resolvers, else ConfigInvalid.
  static Expected<RouteUpdate, TunRuntimeError> with_resolvers(RouteUpdate update, dns::ResolverList resolvers);
};

struct RouteDecision {
  enum class Kind { Proxy, Direct, Block };
  Kind kind = Kind::Block;
  std::optional<TunOutbound> outbound;           // Proxy
  std::optional<contract::Destination> destination;  // Proxy
  std::string tag;                               // Proxy
  boost::asio::ip::address address;              // Direct: the flow's destination as it came
  std::uint16_t port = 0;                        // Direct
};

class RoutedTun final : public contract::Outbound {
 public:
  static Expected<std::shared_ptr<RoutedTun>, TunRuntimeError> create(policy::SharedPolicyRouter router,
                                                                     dns::SharedDnsEngine dns,
                                                                     SharedDirectConnector direct, OutboundMap outbounds);

  Expected<RouteDecision, TunRuntimeError> route(const boost::asio::ip::address& address, std::uint16_t port,
                                                 bool udp) const;
  policy::SharedPolicyRouter policy() const;
  static Expected<RouteUpdate, TunRuntimeError> prepare_routes(policy::SharedPolicyRouter router, OutboundMap outbounds);
  void install_routes(RouteUpdate update);
  Expected<void, TunRuntimeError> replace_routes(policy::SharedPolicyRouter router, OutboundMap outbounds);

  // The tunnel's virtual DNS address (set before the data plane starts).
  void set_dns_address(std::optional<boost::asio::ip::address> address);
  std::optional<boost::asio::ip::address> dns_address() const;

  const dns::SharedDnsEngine& dns() const noexcept { return dns_; }
  const SharedDirectConnector& direct() const noexcept { return direct_; }
  // Asks the policy per connection: block, direct, or the chosen pool's outbound.
  boost::asio::awaitable<Expected<contract::OpenedTcp, TunRuntimeError>> open_tcp(
      contract::Destination destination) override;
  // UDP flows are routed one by one by the UDP dispatch, never handed here whole.
  boost::asio::awaitable<Expected<contract::UdpSessionPtr, TunRuntimeError>> open_udp(
      contract::Destination target, contract::UdpSetupObserver observer) override;
  // RoutedTun { policy: .., pool_count: .., .. }
  std::string debug_string() const override;

  RoutedTun(dns::SharedDnsEngine dns, SharedDirectConnector direct, std::shared_ptr<const RouteTable> table)
      : dns_(std::move(dns)), direct_(std::move(direct)), routes_(std::move(table)) {}

 private:
  std::shared_ptr<const RouteTable> current() const;

  dns::SharedDnsEngine dns_;
  SharedDirectConnector direct_;
  mutable std::shared_mutex lock_;
  std::shared_ptr<const RouteTable> routes_;
  std::optional<boost::asio::ip::address> dns_address_;
};

}  // namespace qc::tun

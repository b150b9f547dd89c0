// The routed outbound's decisions and live route replacement, over a real
// policy router (rule pack from the test writer) and DNS engine.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "dns/dns_engine.h"
#include "dns/tests/dns_wire.h"
#include "policy/policy_router.h"
#include "rulepack/rule_pack.h"
#include "outbounds/vless_outbound.h"
#include "tun/pool.h"
#include "tun/routed.h"

namespace qc::tun {
namespace {

using boost::asio::ip::make_address;
using Kind = RouteDecision::Kind;

// Reads the whole rule pack named by QV_ROUTED_PACK and builds a router from it, with main as the
// default tag and pool-a and pool-b each listed under its own name. The checks are EXPECT rather
// than ASSERT because gtest's fatal assertions compile only in functions that return void.
policy::SharedPolicyRouter make_router() {
  std::ifstream file(QV_ROUTED_PACK, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto pack = rulepack::RulePack::from_bytes(std::move(bytes));
  EXPECT_TRUE(pack);
  auto router = policy::PolicyRouter::create(*pack, 0, "main", {{"pool-a", {"pool-a"}}, {"pool-b", {"pool-b"}}},
                                             {"probe.test"});
  EXPECT_TRUE(router);
  return *router;
}

// A pool whose candidates are never dialed here.
TunOutbound idle_pool() { return *TunOutbound::make_pool({outbounds::vless(nullptr)}); }

// Each resolver in these tests listens on port 53 of the given address.
dns::Resolver resolver(const char* address) { return dns::Resolver(make_address(address), 53); }

class Routed : public ::testing::Test {
 protected:
  // The router comes first because both the DNS engine and the routed outbound are built over it.
  // The outbound map's tags main, pool-a and pool-b match the tags the router was given, and
  // RoutedTun::create takes all four pieces last.
  void SetUp() override {
    router_ = make_router();
    dns_ = *dns::DnsEngine::create(router_, {resolver("127.0.0.1")}, std::chrono::seconds(1), nullptr, false);
    auto connector = contract::DirectConnector::create(std::chrono::seconds(1), nullptr, false);
    direct_ = std::make_shared<const contract::DirectConnector>(std::move(*connector));
    outbounds_ = {{"main", idle_pool()}, {"pool-a", idle_pool()}, {"pool-b", idle_pool()}};
    routed_ = *RoutedTun::create(router_, dns_, direct_, outbounds_);
  }

  // Asks the engine for the fake address it holds for a name. The install test below checks that
  // the same name keeps its address across a route replacement.
  std::string fake(const std::string& name) { return dns_->fake_ip_for(name)->to_string(); }

  policy::SharedPolicyRouter router_;
  dns::SharedDnsEngine dns_;
  SharedDirectConnector direct_;
  OutboundMap outbounds_;
  std::shared_ptr<RoutedTun> routed_;
};

// Each of the three broken maps fails with the same message: one lacks the default tag, one adds a
// direct outbound, and one adds a routed outbound. A map with an extra pool under a tag the router
// never names is still accepted.
TEST_F(Routed, RouteTableRefusesMissingTagsAndNonProxyOutbounds) {
  auto without_main = outbounds_;
  without_main.erase("main");
  auto with_direct = outbounds_;
  with_direct.emplace("extra", TunOutbound::direct(direct_));
  auto with_routed = outbounds_;
  with_routed.emplace("extra", TunOutbound::routed(routed_));
  for (auto* map : {&without_main, &with_direct, &with_routed}) {
    auto table = RouteTable::create(router_, *map);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message(), "TUN runtime configuration is invalid");
  }
  auto with_extra = outbounds_;
  with_extra.emplace("spare", idle_pool());
  EXPECT_TRUE(RouteTable::create(router_, with_extra));
}

TEST_F(Routed, DecisionsFollowNamesAddressesAndTheVirtualDnsAddress) {
  routed_->set_dns_address(make_address("172.19.0.2"));
  // A forwarded answer teaches the engine that 93.184.216.34 is other.test.
  auto answer = dns::test::header(7, 0x81, 0x80, 1, 1);
  dns::test::put_name(answer, "other.test");
  dns::test::put16(answer, 1);
  dns::test::put16(answer, 1);
  dns::test::put_record(answer, 1, 60, {93, 184, 216, 34});
  ASSERT_TRUE(dns_->remember_answers("other.test", answer));

  // tag and destination are read only when kind is Proxy.
  struct Case {
    std::string address;
    std::uint16_t port;
    bool udp;
    Kind kind;
    std::string tag;          // Proxy
    std::string destination;  // Proxy: host:port
  };
  const Case cases[] = {
      {"172.19.0.2", 443, true, Kind::Block, "", ""},
      {"172.19.0.2", 53, true, Kind::Direct, "", ""},  // private address, routed like any other
      {"fc00::2", 443, true, Kind::Direct, "", ""},   // never compared with an IPv4 DNS address
      {fake("proxied.test"), 443, false, Kind::Proxy, "pool-a", "proxied.test:443"},
      {fake("blocked.test"), 443, false, Kind::Block, "", ""},
      {"198.18.255.254", 443, false, Kind::Block, "", ""},  // a fake address nobody holds
      {"93.184.216.34", 80, true, Kind::Proxy, "pool-b", "other.test:80"},
      {"9.9.9.9", 853, false, Kind::Proxy, "main", "9.9.9.9:853"},
      {"203.0.113.66", 443, false, Kind::Block, "", ""},
  };
  // Direct decisions must keep the address and port unchanged. Proxy decisions must name the tag,
  // carry the very pool object from the fixture's map (checked with same_as), and give the
  // expected host:port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    auto decision = routed_->route(make_address(c.address), c.port, c.udp);
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->kind, c.kind);
    if (c.kind == Kind::Direct) {
      EXPECT_EQ(decision->address, make_address(c.address));
      EXPECT_EQ(decision->port, c.port);
    }
    if (c.kind != Kind::Proxy) continue;
    EXPECT_EQ(decision->tag, c.tag);
    EXPECT_TRUE(decision->outbound->same_as(outbounds_.at(c.tag)));
    EXPECT_EQ(decision->destination->to_string(), c.destination);
  }

  // Port 0 is refused even for a fake address that would otherwise be proxied.
  auto port_zero = routed_->route(make_address(fake("proxied.test")), 0, false);
  ASSERT_FALSE(port_zero);
  EXPECT_EQ(port_zero.error().message(), "target port is invalid");
}

TEST_F(Routed, InstalledRoutesReplaceTableAndRouterButKeepFakeAddresses) {
  const std::string proxied = fake("proxied.test");
  // with_resolvers rejects both an empty list and a list of five entries, and returns nothing in
  // either case.
  auto update = RoutedTun::prepare_routes(router_, outbounds_);
  ASSERT_TRUE(update);
  EXPECT_FALSE(RouteUpdate::with_resolvers(*update, {}));
  EXPECT_FALSE(RouteUpdate::with_resolvers(*update, dns::ResolverList(5, resolver("127.0.0.2"))));

  // New pools and a new router sharing the route-mode cell; no resolvers.
  auto next_router = *router_->with_pools("main", {{"pool-a", {"pool-a"}}, {"pool-b", {"pool-b"}}}, {"probe.test"});
  // These pools are fresh objects, so same_as below can tell the new pool-a from the one installed
  // in SetUp.
  OutboundMap next = {{"main", idle_pool()}, {"pool-a", idle_pool()}, {"pool-b", idle_pool()}};
  auto prepared = RoutedTun::prepare_routes(next_router, next);
  ASSERT_TRUE(prepared);
  // An update without resolvers replaces the routed policy and the engine's router, but leaves the
  // engine's resolver list at 127.0.0.1.
  routed_->install_routes(std::move(*prepared));
  EXPECT_EQ(routed_->policy(), next_router);
  EXPECT_EQ(dns_->router(), next_router);
  EXPECT_EQ(dns_->local_resolvers(), dns::ResolverList{resolver("127.0.0.1")});
  // Setting the mode on the new router and then reading it back from the old one shows that both
  // routers use one route-mode cell.
  next_router->set_route_mode(policy::RouteMode::Global);
  EXPECT_EQ(router_->route_mode(), policy::RouteMode::Global);

  // A fake address issued before the install still resolves to proxied.test, now through the new
  // pool-a, and the name keeps the same fake address.
  auto decision = routed_->route(make_address(proxied), 443, false);
  ASSERT_TRUE(decision);
  EXPECT_TRUE(decision->outbound->same_as(next.at("pool-a")));
  EXPECT_EQ(decision->destination->to_string(), "proxied.test:443");
  EXPECT_EQ(fake("proxied.test"), proxied);

  // With resolvers, the engine's list is replaced too.
  auto with_resolvers = RouteUpdate::with_resolvers(*RoutedTun::prepare_routes(next_router, next),
                                                    {resolver("127.0.0.3"), resolver("127.0.0.4")});
  // Once this update is installed, the engine's list becomes the two new resolvers.
  ASSERT_TRUE(with_resolvers);
  routed_->install_routes(std::move(*with_resolvers));
  EXPECT_EQ(dns_->local_resolvers(), (dns::ResolverList{resolver("127.0.0.3"), resolver("127.0.0.4")}));
}

}  // namespace
}  // namespace qc::tun

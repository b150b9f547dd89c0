// The routed outbound end to end: kernel clients in a namespace ask the data
// plane's DNS for names, then reach the answers through the TUN device. The
// rule pack sends names direct (to a server beside the engine), blocks them,
// or sends them to pools of VLESS+REALITY+Vision clients talking to the
// independent REALITY test server, which records what it was asked to open.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "dataplane_harness.h"
#include "udp_peers.h"
#include "dns/dns_engine.h"
#include "policy/policy_router.h"
#include "rulepack/rule_pack.h"
#include "outbounds/vless_outbound.h"
#include "tun/pool.h"
#include "tun/routed.h"
#include "vless/tests/e2e_support.h"

namespace qc::tun::testing {
namespace {

using qc::testing::run_command;
using reality_peer::ServerProcess;

constexpr const char* kDnsPeer = "10.77.0.53";
constexpr const char* kDirectServer = "203.0.113.10";  // what the resolver answers for direct.test
constexpr int kTcpEcho = 7100;
constexpr int kUdpEcho = 7200;
// How long the test's own clients wait without progress. A right result comes
// at once; only a wrong one waits it out, so it can be far above what a loaded
// machine needs.
constexpr std::chrono::seconds kPatience{60};

std::vector<policy::PoolPolicy> pool_policies() { return {{"pool-a", {"pool-a"}}, {"pool-b", {"pool-b"}}}; }

policy::SharedPolicyRouter make_router() {
  std::ifstream file(QV_ROUTED_PACK, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto pack = rulepack::RulePack::from_bytes(std::move(bytes));
  if (!pack) throw std::runtime_error("routed rule pack refused");
  auto router = policy::PolicyRouter::create(*pack, 0, "main", pool_policies(), {"probe.test"});
  if (!router) throw std::runtime_error("router: " + std::string(router.error().message()));
  return *router;
}

// A VLESS client of a REALITY test server, or of a port where nothing listens.
TunOutbound vless_candidate(const ServerProcess& server, const contract::SharedSocketProtector& protector,
                            unsigned short port = 0) {
  vless::testing::ClientSettings settings;
  settings.public_key = server.public_key();
  // A slow handshake on a busy machine is no fault of the flows under test.
  settings.connect = kPatience;
  settings.handshake = kPatience;
  settings.protector = protector;
  auto config = vless::VlessRealityVisionClientConfig::from_endpoint(
      vless::testing::endpoint_for(settings), vless::testing::options_for(port ? port : server.port(), settings));
  if (!config) throw std::runtime_error("VLESS client configuration");
  config->trust_anchors = reality::RootStore{false, vless::testing::read_ca(server.ca_path())};
  auto client = vless::VlessRealityVisionClient::create(std::move(*config));
  if (!client) throw std::runtime_error("VLESS client");
  return outbounds::vless(*client);
}

std::shared_ptr<TunOutboundPool> make_pool(std::vector<TunOutbound> candidates) {
  auto made = TunOutbound::pool_with_handle(std::move(candidates));
  if (!made) throw std::runtime_error("pool");
  return made->second;
}

// A TCP connection made inside a namespace and used from the test thread.
class Connection {
 public:
  Connection(const qc::testing::NetNamespace& ns, const std::string& address, int port) {
    ns.enter_and_call([&] { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    timeval limit{kPatience.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends `text` and reads the same number of bytes back; "" on any failure.
  std::string echo(const std::string& text) {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
    std::string out;
    char buffer[4096];
    while (out.size() < text.size()) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True once the far side has ended the connection (end of stream or reset).
  bool ended() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// What the engine side of every test has: the routed outbound, its router and pools.
struct RoutedWorld {
  policy::SharedPolicyRouter router;
  dns::SharedDnsEngine dns;
  std::shared_ptr<RoutedTun> routed;
  std::shared_ptr<TunOutboundPool> main, pool_a, pool_b;
  contract::SharedSocketProtector protector;
  std::vector<std::unique_ptr<ServerProcess>> servers;  // REALITY test servers, in the server namespace
  std::vector<std::unique_ptr<UdpEchoServer>> udp_echoes;
};

class RoutedDataPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_NETNS();
    char pattern[] = "/tmp/qv-routed-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    run_command("[ -f " + dir_ + "/pids ] && xargs -r kill < " + dir_ + "/pids; true");
    run_command("[ -f " + dir_ + "/dnsmasq.pid ] && kill $(cat " + dir_ + "/dnsmasq.pid); rm -rf " + dir_);
  }

  // The server namespace: the direct server's address, the resolver for
  // direct names, TCP and UDP echo servers on every address, and `servers`
  // REALITY test servers that take proxied names to loopback.
  void prepare_server(const qc::testing::NetNamespace& server, RoutedWorld& world, int servers) {
    DataPlaneHarness::must(server.run(std::string("ip addr add ") + kDirectServer + "/32 dev lo"));
    // The resolver's answers last ten minutes: with dnsmasq's own TTL of 0 the
    // engine keeps a learnt address for one second only, after which a flow to
    // it follows the address rules instead of the name's.
    DataPlaneHarness::must(server.run("dnsmasq -C /dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1"
                                      " --local-ttl=600 --port=5353 --address=/direct.test/" + std::string(kDirectServer) +
                                      " --pid-file=" + dir_ + "/dnsmasq.pid --user=root"));
    background(server, "exec socat TCP-LISTEN:" + std::to_string(kTcpEcho) + ",fork,reuseaddr EXEC:cat");
    for (const char* address : {"127.0.0.1", kDirectServer}) {
      world.udp_echoes.push_back(
          std::make_unique<UdpEchoServer>(server, UdpPeer(boost::asio::ip::make_address(address), kUdpEcho)));
    }
    for (int i = 0; i < servers; ++i) {
      server.enter_and_call([&] {
        auto settings = vless::testing::server_settings();
        settings.resolve = {"proxied.test=127.0.0.1", "other.test=127.0.0.1"};
        world.servers.push_back(std::make_unique<ServerProcess>(vless::testing::server_binary(), settings));
      });
      if (!world.servers.back()->ready()) throw std::runtime_error("REALITY test server did not start");
    }
    if (!eventually([&] {
          return server.run("ss -ltn | grep -q ':" + std::to_string(kTcpEcho) + " '") == 0 &&
                 server.run("ss -lun | grep -q '127.0.0.1:5353 '") == 0;
        }, std::chrono::seconds(60))) {
      throw std::runtime_error("servers did not start");
    }
  }

  // Builds the routed outbound: pool-a from `pool_a(world, protector)`, the
  // main pool and pool-b on the first REALITY server.
  using PoolMaker = std::function<std::vector<TunOutbound>(RoutedWorld&, const contract::SharedSocketProtector&)>;
  std::unique_ptr<DataPlaneHarness> start(RoutedWorld& world, int servers, PoolMaker pool_a) {
    DataPlaneHarness::Options options;
    options.routes = {"10.77.0.0/24", "198.18.0.0/15", "203.0.113.0/24"};
    options.prepare_server = [&](const qc::testing::NetNamespace& server) { prepare_server(server, world, servers); };
    options.outbound = [&](const contract::SharedSocketProtector& protector) {
      world.protector = protector;
      world.router = make_router();
      auto resolver = dns::Resolver(boost::asio::ip::make_address("127.0.0.1"), 5353);
      world.dns = *dns::DnsEngine::create(world.router, {resolver}, kPatience, protector, true);
      auto connector = contract::DirectConnector::create(kPatience, protector, true);
      auto direct = std::make_shared<const contract::DirectConnector>(std::move(*connector));
      world.main = make_pool({vless_candidate(*world.servers[0], protector)});
      world.pool_a = make_pool(pool_a(world, protector));
      world.pool_b = make_pool({vless_candidate(*world.servers[0], protector)});
      auto routed = RoutedTun::create(world.router, world.dns, direct, outbounds(world));
      if (!routed) throw std::runtime_error("routed outbound: " + routed.error().message());
      world.routed = *routed;
      world.routed->set_dns_address(boost::asio::ip::make_address(kDnsPeer));
      return TunOutbound::routed(world.routed);
    };
    return std::make_unique<DataPlaneHarness>(options);
  }

  static OutboundMap outbounds(const RoutedWorld& world) {
    return {{"main", TunOutbound::pool(world.main)},
            {"pool-a", TunOutbound::pool(world.pool_a)},
            {"pool-b", TunOutbound::pool(world.pool_b)}};
  }

  void background(const qc::testing::NetNamespace& ns, const std::string& command) {
    DataPlaneHarness::must(ns.run("(" + command + ") >/dev/null 2>&1 & echo $! >> " + dir_ + "/pids"));
  }

  // The A answer of the data plane's DNS for `name` (first line), or "".
  static std::string resolve(DataPlaneHarness& h, const std::string& name, bool tcp = false) {
    std::string out;
    h.client().run(std::string("dig +short +time=") + std::to_string(kPatience.count()) + " +tries=2 " +
                       (tcp ? "+tcp " : "") + "@" + kDnsPeer + " " + name +
                       " A",
                   &out);
    return out.substr(0, out.find('\n'));
  }

  // Sends `text` from the client namespace and answers what came back ("" when nothing did).
  static std::string tcp_echo(DataPlaneHarness& h, const std::string& address, const std::string& text) {
    Connection connection(h.client(), address, kTcpEcho);
    return connection.connected() ? connection.echo(text) : "";
  }
  static bool udp_echoes(DataPlaneHarness& h, const std::string& address, const std::string& text, int tries = 3) {
    UdpClient client(h.client(), false);
    return client.echoes(UdpPeer(boost::asio::ip::make_address(address), kUdpEcho), text, tries);
  }

  std::string dir_;
};

// True once the server has logged an event holding `fragment`; the wait
// lasts while the server keeps logging.
bool logged(ServerProcess& server, const std::string& fragment) {
  return poll_while_progress(
      [&] {
        for (const auto& event : server.events()) {
          if (event.find(fragment) != std::string::npos) return true;
        }
        return false;
      },
      [&] { return server.events().size(); });
}

bool is_fake(const std::string& address) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address_v4(address, error);
  return !error && (parsed.to_uint() >> 17) == (0xC6120000u >> 17);  // 198.18.0.0/15
}

TEST_F(RoutedDataPlane, DnsAnswersAndEveryFlowFollowsTheRulePack) {
  RoutedWorld world;
  auto h = start(world, 1, [](RoutedWorld& w, const contract::SharedSocketProtector& p) {
    return std::vector<TunOutbound>{vless_candidate(*w.servers[0], p)};
  });
  auto& server = *world.servers[0];

  // Proxied and blocked names get fake addresses (over UDP and TCP alike);
  // direct names the resolver's answer.
  const std::string proxied = resolve(*h, "proxied.test");
  const std::string blocked = resolve(*h, "blocked.test");
  EXPECT_TRUE(is_fake(proxied)) << proxied;
  EXPECT_TRUE(is_fake(blocked)) << blocked;
  EXPECT_NE(proxied, blocked);
  EXPECT_EQ(resolve(*h, "proxied.test", true), proxied);
  EXPECT_EQ(resolve(*h, "direct.test"), kDirectServer);

  // Proxied: the candidate is asked for the name, not the fake address.
  EXPECT_EQ(tcp_echo(*h, proxied, "through-the-pool"), "through-the-pool");
  EXPECT_TRUE(logged(server, "vless-request command=1 vision=1 header=53 target=proxied.test:7100"));
  EXPECT_TRUE(udp_echoes(*h, proxied, "udp-through-the-pool"));
  EXPECT_TRUE(logged(server, "xudp-frame status=1 length=21 data=20 target=proxied.test:7200"));

  // Direct: the learnt address is opened from the engine's side, not through a candidate.
  EXPECT_EQ(world.dns->domain_for(boost::asio::ip::make_address(kDirectServer)), "direct.test");
  const auto requests = server.count_events("vless-request");
  EXPECT_EQ(tcp_echo(*h, kDirectServer, "direct"), "direct");
  EXPECT_TRUE(udp_echoes(*h, kDirectServer, "udp-direct"));
  EXPECT_EQ(server.count_events("vless-request"), requests);

  // Blocked: refused and counted for TCP; UDP is dropped without a counter.
  const auto before = h->counters();
  EXPECT_EQ(tcp_echo(*h, blocked, "refused"), "");
  ASSERT_TRUE(eventually([&] { return h->counters().tcp_policy_blocks == before.tcp_policy_blocks + 1; }));
  EXPECT_FALSE(udp_echoes(*h, blocked, "dropped", 1));
  // The virtual DNS address answers only DNS.
  EXPECT_FALSE(udp_echoes(*h, kDnsPeer, "not-dns", 1));
  const auto after = h->counters();
  EXPECT_EQ(after.tcp_session_failures, before.tcp_session_failures);
  EXPECT_EQ(after.udp_packet_drops, before.udp_packet_drops);
  EXPECT_EQ(server.count_events("vless-request"), requests);
  EXPECT_EQ(h->stop(), "ok");
}

TEST_F(RoutedDataPlane, DeadActiveMemberFailsOverToTheNextAndTheSwitchSticks) {
  RoutedWorld world;
  auto h = start(world, 1, [](RoutedWorld& w, const contract::SharedSocketProtector& p) {
    // Nothing listens on port 9 of the server namespace.
    return std::vector<TunOutbound>{vless_candidate(*w.servers[0], p, 9), vless_candidate(*w.servers[0], p)};
  });
  const std::string proxied = resolve(*h, "proxied.test");
  ASSERT_TRUE(is_fake(proxied)) << proxied;
  EXPECT_EQ(world.pool_a->active_index(), 0u);

  EXPECT_EQ(tcp_echo(*h, proxied, "first"), "first");
  EXPECT_EQ(world.pool_a->active_index(), 1u);
  auto samples = world.pool_a->samples_since(0);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].index, 0u);
  EXPECT_FALSE(samples[0].success);
  EXPECT_EQ(samples[1].index, 1u);
  EXPECT_TRUE(samples[1].success);

  // The next connection starts at the member that worked.
  EXPECT_EQ(tcp_echo(*h, proxied, "second"), "second");
  samples = world.pool_a->samples_since(0);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[2].index, 1u);
  EXPECT_TRUE(samples[2].success);
  EXPECT_EQ(h->counters().tcp_session_failures, 0u);
}

TEST_F(RoutedDataPlane, NetworkChangeEndsRunningProxiedFlowsAndNewOnesWork) {
  RoutedWorld world;
  auto h = start(world, 1, [](RoutedWorld& w, const contract::SharedSocketProtector& p) {
    return std::vector<TunOutbound>{vless_candidate(*w.servers[0], p), vless_candidate(*w.servers[0], p)};
  });
  const std::string proxied = resolve(*h, "proxied.test");
  ASSERT_TRUE(is_fake(proxied)) << proxied;
  world.pool_a->switch_active(0, 0, 1);

  Connection running(h->client(), proxied, kTcpEcho);
  ASSERT_TRUE(running.connected());
  EXPECT_EQ(running.echo("before"), "before");
  EXPECT_TRUE(udp_echoes(*h, proxied, "udp-before"));
  EXPECT_EQ(world.pool_a->connections()->live_tcp(), 1u);
  EXPECT_EQ(world.pool_a->connections()->live_udp(), 1u);

  // What the engine does on a new network path.
  h->network_reset()->reset();
  EXPECT_EQ(world.pool_a->network_changed(), 1u);
  world.pool_a->close_sessions_for_network_change();
  EXPECT_EQ(world.pool_a->active_index(), 0u);

  EXPECT_TRUE(running.ended());
  ASSERT_TRUE(eventually([&] { return h->counters().tcp_network_resets == 1; }));
  ASSERT_TRUE(eventually([&] { return h->counters().udp_network_resets == 1; }));
  ASSERT_TRUE(eventually([&] {
    return world.pool_a->connections()->live_tcp() == 0 && world.pool_a->connections()->live_udp() == 0;
  }));
  EXPECT_EQ(h->counters().tcp_session_failures, 0u);

  // New flows go through, on the new generation's samples.
  EXPECT_EQ(tcp_echo(*h, proxied, "after"), "after");
  EXPECT_TRUE(udp_echoes(*h, proxied, "udp-after"));
  EXPECT_EQ(world.pool_a->network(), 1u);
  EXPECT_EQ(world.pool_a->samples_since(0).back().index, 0u);
}

TEST_F(RoutedDataPlane, LiveRouteReplacementKeepsRunningFlowsAndTheFakeAddresses) {
  RoutedWorld world;
  auto h = start(world, 2, [](RoutedWorld& w, const contract::SharedSocketProtector& p) {
    return std::vector<TunOutbound>{vless_candidate(*w.servers[0], p)};
  });
  auto& old_server = *world.servers[0];
  auto& new_server = *world.servers[1];
  const std::string proxied = resolve(*h, "proxied.test");
  ASSERT_TRUE(is_fake(proxied)) << proxied;

  Connection running(h->client(), proxied, kTcpEcho);
  ASSERT_TRUE(running.connected());
  EXPECT_EQ(running.echo("old-route"), "old-route");
  EXPECT_TRUE(udp_echoes(*h, proxied, "udp-old-route"));
  EXPECT_TRUE(poll_while_progress([&] { return old_server.count_events("vless-request") == 2; },
                                  [&] { return old_server.count_events("vless-request"); }));

  // A new pool for the tag, on the other server, installed while the flow runs.
  auto old_pool = world.pool_a;
  world.pool_a = make_pool({vless_candidate(new_server, world.protector)});
  auto update = RoutedTun::prepare_routes(world.router, outbounds(world));
  ASSERT_TRUE(update);
  world.routed->install_routes(std::move(*update));

  // The running flow keeps its pool; new flows take the new one; the fake
  // address still stands for the name.
  EXPECT_EQ(running.echo("still-old"), "still-old");
  EXPECT_EQ(resolve(*h, "proxied.test"), proxied);
  EXPECT_EQ(tcp_echo(*h, proxied, "new-route"), "new-route");
  EXPECT_TRUE(logged(new_server, "vless-request command=1 vision=1 header=53 target=proxied.test:7100"));
  EXPECT_TRUE(udp_echoes(*h, proxied, "udp-new-route"));
  EXPECT_TRUE(logged(new_server, "target=proxied.test:7200"));
  EXPECT_EQ(old_server.count_events("vless-request"), 2u);

  // Retiring the old pool ends what still leans on it, without counting a failure.
  const auto before = h->counters();
  EXPECT_EQ(old_pool->interrupt(), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_TRUE(running.ended());
  ASSERT_TRUE(eventually([&] {
    return old_pool->connections()->live_tcp() == 0 && old_pool->connections()->live_udp() == 0;
  }));
  EXPECT_EQ(h->counters().tcp_session_failures, before.tcp_session_failures);
  EXPECT_EQ(h->counters().tcp_network_resets, before.tcp_network_resets);
  EXPECT_EQ(tcp_echo(*h, proxied, "after-retire"), "after-retire");
}

}  // namespace
}  // namespace qc::tun::testing

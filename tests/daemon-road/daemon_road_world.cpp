/*
 * Builds the test road for the daemon: two fresh network namespaces joined by a veth pair, with a
 * set of servers started inside the upstream namespace. The constructor does every set-up step in
 * order (veth, addresses, servers, relay, then the two candidate URIs) and throws at the first
 * failure, leaving the member destructors to undo whatever was already made. configuration() joins
 * the two URIs into the document the client sends in "start", network_snapshot() records the
 * client namespace's addresses, routes and rules for before/after comparison, and http_get()
 * fetches a page from inside the client namespace.
 */
#include "daemon-road/daemon_road_world.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "go_peer.h"
#include "helper/service/tests/daemon_process.h"
#include "reality-server/harness.h"
#include "road-world/connection_documents.h"
#include "road-world/namespace_clients.h"
#include "road-world/proxy_servers.h"
#include "road-world/small_servers.h"

namespace qv::helper::road {
namespace {

// Turns a nonzero shell exit status into an exception, so the constructor stops at the first
// failed step; the message names the step only.
void must(int status, const std::string& what) {
  if (status != 0) throw std::runtime_error("daemon road set-up failed: " + what);
}

}  // namespace

DaemonRoadWorld::DaemonRoadWorld() {
  client_ = std::make_unique<qc::testing::NetNamespace>();
  upstream_ = std::make_unique<qc::testing::NetNamespace>();
  // The process id modulo 100000 keeps the names short: a five-letter prefix plus at most five
  // digits stays inside the kernel's interface name limit.
  const std::string tag = std::to_string(::getpid() % 100000);
  veth_client_ = "qvdrc" + tag;
  veth_upstream_ = "qvdru" + tag;
  // Both ends are created directly in their target namespaces, so neither end appears in the host
  // namespace.
  must(qc::testing::run_command("ip link add " + veth_client_ + " netns " + client_->name() + " type veth peer name " +
                                veth_upstream_ + " netns " + upstream_->name()),
       "veth pair");
  // The steps are joined with &&, so the default route is added only after the address and link
  // are up, and any failed step fails the whole command.
  must(client_->run("ip addr add " + std::string(kClientAddress) + "/24 dev " + veth_client_ + " && ip link set " +
                    veth_client_ + " up && ip route add default via " + kUpstreamAddress),
       "client side");
  must(upstream_->run("ip addr add " + std::string(kUpstreamAddress) + "/24 dev " + veth_upstream_ +
                      " && ip link set " + veth_upstream_ + " up"),
       "upstream side");

  // Everything below listens inside the upstream namespace.
  std::exception_ptr failure;
  // Sockets opened on this thread bind in the upstream namespace; an exception cannot cross the
  // thread, so the first one is captured here and rethrown on the calling thread.
  upstream_->enter_and_call([&] {
    try {
      using qc::road::TcpServer;
      tcp_ = qc::road::start_trace_endpoints(kClientAddress);
      // The page server is on upstream loopback port 80 and answers "sink"; the proxy servers are
      // told to send a.test to 127.0.0.1.
      tcp_.push_back(std::make_unique<TcpServer>("127.0.0.1", 80, TcpServer::Mode::Http, "sink"));
      dns_ = std::make_unique<qc::road::DnsServer>(kUpstreamAddress, std::map<std::string, std::string>{});
      reality_ = qc::road::start_reality_server({"a.test=127.0.0.1"});
      // Port 0 lets the system pick the port; the URI built below takes it from the server object.
      hysteria_ = qc::road::start_hysteria_server({"a.test=127.0.0.1"}, std::string(kUpstreamAddress) + ":0");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);

  // The REALITY server listens on loopback only; a relay brings it to the veth.
  const std::string port = std::to_string(reality_->port());
  // The relay runs under ip netns exec, so it lives in the upstream namespace while this process
  // owns it as a child and stops it when the pointer is reset.
  reality_relay_ = std::make_unique<testing::Child>(std::vector<std::string>{
      "/usr/bin/ip", "netns", "exec", upstream_->name(), "/usr/bin/socat",
      "TCP-LISTEN:" + port + ",bind=" + kUpstreamAddress + ",fork,reuseaddr", "TCP:127.0.0.1:" + port});
  bool relay_up = false;
  // Polls up to 500 times 20 ms (about 10 s) for a socket listening on that port on the upstream
  // address.
  for (int i = 0; i < 500 && !relay_up; ++i) {
    relay_up = upstream_->run("ss -Hltn 'sport = :" + port + "' | grep -q " + kUpstreamAddress) == 0;
    if (!relay_up) ::usleep(20000);
  }
  if (!relay_up) throw std::runtime_error("REALITY relay did not listen");

  // r1 and h1 are the candidate ids that configuration() puts in the pool.
  reality_uri_ = qc::road::reality_uri(*reality_, kUpstreamAddress, reality_->port(), "r1");
  hysteria_uri_ = qc::road::hysteria_uri(*hysteria_, kUpstreamAddress, "h1");
}

// Tears down in reverse of set-up: the relay before the server it forwards to, and all servers
// before the namespaces they live in.
DaemonRoadWorld::~DaemonRoadWorld() {
  reality_relay_.reset();
  hysteria_.reset();
  reality_.reset();
  dns_.reset();
  tcp_.clear();
  // Removing the namespaces removes the veth pair with them.
  upstream_.reset();
  client_.reset();
}

nlohmann::json DaemonRoadWorld::configuration(const std::string& route_mode) const {
  // The pool has one default group, main, holding both candidates, and it is sent as JSON text,
  // not as an object.
  const std::string profile = qc::road::candidate_profile({{"r1", reality_uri_}, {"h1", hysteria_uri_}});
  const nlohmann::json pool = qc::road::smart_pool_document(
      nlohmann::json::parse(R"([{"tag": "main", "candidateIds": ["r1", "h1"], "default": true}])"), kUpstreamAddress,
      15000);
  return {{"profile", profile}, {"smartPool", pool.dump()}, {"routeMode", route_mode}, {"countryPreference", ""}};
}

std::string DaemonRoadWorld::network_snapshot() {
  std::string out;
  // Everything goes into one text, so tests compare before and after with plain string equality;
  // the exit status is ignored.
  client_->run("ip -o addr show; ip route show table all; ip -6 route show table all; ip rule; ip -6 rule", &out);
  return out;
}

std::optional<std::string> DaemonRoadWorld::http_get(const std::string& name, const std::string& dns_server,
                                                     int max_time_s) {
  return qc::road::http_get_in(*client_, dns_server, name, max_time_s, /*dns_tries=*/2);
}

std::string nameserver_of(const std::string& text) {
  std::istringstream lines(text);
  std::string word, value;
  while (lines >> word) {
    if (word == "nameserver" && lines >> value) return value;
  }
  return {};
}

}  // namespace qv::helper::road

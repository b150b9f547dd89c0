#include "daemon-road/daemon_road_world.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "go_peer.h"
#include "helper/service/tests/daemon_process.h"
#include "reality-server/harness.h"
#include "road/road_fixture.h"

namespace qv::helper::road {
namespace {

// Test-only credentials of the proxy servers.
constexpr const char* kRealityKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A";
constexpr const char* kRealityUser = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
constexpr const char* kShortId = "0a1b";
constexpr const char* kHysteriaAuth = "daemon-road-secret";
constexpr const char* kRealityTrace = "127.0.0.2";
constexpr const char* kHysteriaTrace = "127.0.0.3";

void must(int status, const std::string& what) {
  if (status != 0) throw std::runtime_error("daemon road set-up failed: " + what);
}

}  // namespace

DaemonRoadWorld::DaemonRoadWorld() {
  client_ = std::make_unique<qc::testing::NetNamespace>();
  upstream_ = std::make_unique<qc::testing::NetNamespace>();
  const std::string tag = std::to_string(::getpid() % 100000);
  veth_client_ = "qvdrc" + tag;
  veth_upstream_ = "qvdru" + tag;
  must(qc::testing::run_command("ip link add " + veth_client_ + " netns " + client_->name() + " type veth peer name " +
                                veth_upstream_ + " netns " + upstream_->name()),
       "veth pair");
  must(client_->run("ip addr add " + std::string(kClientAddress) + "/24 dev " + veth_client_ + " && ip link set " +
                    veth_client_ + " up && ip route add default via " + kUpstreamAddress),
       "client side");
  must(upstream_->run("ip addr add " + std::string(kUpstreamAddress) + "/24 dev " + veth_upstream_ +
                      " && ip link set " + veth_upstream_ + " up"),
       "upstream side");

  // Everything below listens inside the upstream namespace.
  std::exception_ptr failure;
  upstream_->enter_and_call([&] {
    try {
      using qc::road::TcpServer;
      tcp_.push_back(std::make_unique<TcpServer>(kRealityTrace, 80, TcpServer::Mode::Http, "fl=1\nip=10.231.0.2\nloc=DE\n"));
      tcp_.push_back(std::make_unique<TcpServer>(kHysteriaTrace, 80, TcpServer::Mode::Http, "fl=1\nip=10.231.0.2\nloc=US\n"));
      tcp_.push_back(std::make_unique<TcpServer>("127.0.0.1", 80, TcpServer::Mode::Http, "sink"));
      dns_ = std::make_unique<qc::road::DnsServer>(kUpstreamAddress, std::map<std::string, std::string>{});

      reality_peer::ServerProcess::Settings settings;
      settings.private_key = kRealityKey;
      settings.user_id = kRealityUser;
      settings.short_ids = {kShortId};
      settings.resolve = {std::string("trace.test=") + kRealityTrace, "a.test=127.0.0.1"};
      reality_ = std::make_unique<reality_peer::ServerProcess>(QV_REALITY_SERVER_PATH, settings);
      if (!reality_->ready()) throw std::runtime_error("REALITY test server did not start");
      hysteria_ = std::make_unique<qc::hysteria2::testing::GoPeer>(std::vector<std::string>{
          "-listen", std::string(kUpstreamAddress) + ":0", "-auth", kHysteriaAuth, "-resolve",
          std::string("trace.test=") + kHysteriaTrace, "-resolve", "a.test=127.0.0.1"});
      if (!hysteria_->ready()) throw std::runtime_error("Hysteria 2 test server did not start");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);

  // The REALITY server listens on loopback only; a relay brings it to the veth.
  const std::string port = std::to_string(reality_->port());
  reality_relay_ = std::make_unique<testing::Child>(std::vector<std::string>{
      "/usr/bin/ip", "netns", "exec", upstream_->name(), "/usr/bin/socat",
      "TCP-LISTEN:" + port + ",bind=" + kUpstreamAddress + ",fork,reuseaddr", "TCP:127.0.0.1:" + port});
  bool relay_up = false;
  for (int i = 0; i < 500 && !relay_up; ++i) {
    relay_up = upstream_->run("ss -Hltn 'sport = :" + port + "' | grep -q " + kUpstreamAddress) == 0;
    if (!relay_up) ::usleep(20000);
  }
  if (!relay_up) throw std::runtime_error("REALITY relay did not listen");

  reality_uri_ = "vless://" + std::string(kRealityUser) + "@" + kUpstreamAddress + ":" + port +
                 "?security=reality&flow=xtls-rprx-vision&type=tcp&sni=reality.test&fp=chrome&pbk=" +
                 reality_->public_key() + "&sid=" + kShortId + "#r1";
  hysteria_uri_ = "hysteria2://" + std::string(kHysteriaAuth) + "@" + kUpstreamAddress + ":" +
                  std::to_string(hysteria_->port()) + "?sni=hy2.test&pinSHA256=" + hysteria_->pin() + "#h1";
}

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
  const std::string profile = "#quorvelin-candidate=r1\n" + reality_uri_ + "\n#quorvelin-candidate=h1\n" +
                              hysteria_uri_ + "\n";
  nlohmann::json pool;
  pool["quorCore"] = {{"startupWaitMs", 15000},
                      {"timeout", {{"connectMs", 3000}, {"handshakeMs", 3000}, {"idleMs", 60000}}},
                      {"verification", {{"host", "trace.test"}, {"port", 80}, {"path", "/cdn-cgi/trace"}}},
                      {"tun", {{"dnsServers", {kUpstreamAddress}}}}};
  pool["selectorTag"] = "main";
  pool["probeUrls"] = {"https://probe.test/"};
  pool["pools"] = nlohmann::json::parse(R"([{"tag": "main", "candidateIds": ["r1", "h1"], "default": true}])");
  return {{"profile", profile}, {"smartPool", pool.dump()}, {"routeMode", route_mode}, {"countryPreference", ""}};
}

std::string DaemonRoadWorld::network_snapshot() {
  std::string out;
  client_->run("ip -o addr show; ip route show table all; ip -6 route show table all; ip rule; ip -6 rule", &out);
  return out;
}

std::optional<std::string> DaemonRoadWorld::http_get(const std::string& name, const std::string& dns_server,
                                                     int max_time_s) {
  std::string address;
  if (client_->run("dig +short +time=3 +tries=2 @" + dns_server + " " + name + " A | tail -1", &address) != 0) {
    return std::nullopt;
  }
  while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
  if (address.empty()) return std::nullopt;
  std::string body;
  if (client_->run("curl -sS --max-time " + std::to_string(max_time_s) + " --resolve " + name + ":80:" + address +
                       " http://" + name + "/ 2>/dev/null",
                   &body) != 0) {
    return std::nullopt;
  }
  return body;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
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

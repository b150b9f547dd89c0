#pragma once
// The daemon's whole road: a client namespace, where the helper daemon runs as
// it would on a user's machine (its "physical" interface is a veth with the
// default route), and an upstream namespace behind that veth, which holds the
// REALITY and Hysteria 2 test servers, the trace endpoints, the page the
// client fetches and a DNS responder.
//
// Names on the road (the proxy servers send them to the upstream's loopback):
//   trace.test   the egress check: loc=DE behind REALITY, loc=US behind Hysteria 2
//   a.test       a page answering "sink"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns/netns.h"
#include "road-world/proxy_servers.h"
#include "support/file_text.h"

namespace qv::helper::testing {
class Child;
}

namespace qv::helper::road {

inline constexpr const char* kUpstreamAddress = "10.231.0.1";
inline constexpr const char* kClientAddress = "10.231.0.2";

// A whole file's text ("" when it cannot be read).
using qc::testing::read_file;
// The first nameserver line of a resolv.conf text.
std::string nameserver_of(const std::string& text);

class DaemonRoadWorld {
 public:
  DaemonRoadWorld();
  ~DaemonRoadWorld();
  DaemonRoadWorld(const DaemonRoadWorld&) = delete;
  DaemonRoadWorld& operator=(const DaemonRoadWorld&) = delete;

  qc::testing::NetNamespace& client() { return *client_; }
  qc::testing::NetNamespace& upstream() { return *upstream_; }

  // The connection as the application sends it in "start".
  nlohmann::json configuration(const std::string& route_mode = "rule") const;

  // The client namespace's addresses and routes (both families, every table).
  std::string network_snapshot();
  // curl http://name/ inside the client namespace, the name resolved through
  // `dns_server`; the body, or nullopt on failure.
  std::optional<std::string> http_get(const std::string& name, const std::string& dns_server, int max_time_s = 10);

 private:
  std::unique_ptr<qc::testing::NetNamespace> client_;
  std::unique_ptr<qc::testing::NetNamespace> upstream_;
  std::string veth_client_, veth_upstream_;
  std::vector<std::unique_ptr<qc::road::TcpServer>> tcp_;
  std::unique_ptr<qc::road::DnsServer> dns_;
  std::unique_ptr<reality_peer::ServerProcess> reality_;
  std::unique_ptr<testing::Child> reality_relay_;
  std::unique_ptr<qc::hysteria2::testing::GoPeer> hysteria_;
  std::string reality_uri_, hysteria_uri_;
};

}  // namespace qv::helper::road

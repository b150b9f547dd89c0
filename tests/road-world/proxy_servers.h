#pragma once
// The road's REALITY and Hysteria 2 test servers: one set of test-only
// credentials, the names each server sends to an address of its own instead
// of resolving them, the trace endpoints their egress check reaches, and the
// URIs a profile names them by.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "road-world/small_servers.h"

namespace reality_peer {
class ServerProcess;
}
namespace qc::hysteria2::testing {
class GoPeer;
}

namespace qc::road {

// Where each server's trace.test leads, on the servers' loopback. REALITY
// servers answer loc=DE and Hysteria 2 servers loc=US, so a test can tell
// which kind carried the egress check.
inline constexpr const char* kRealityTrace = "127.0.0.2";
inline constexpr const char* kHysteriaTrace = "127.0.0.3";

// Both trace endpoints in the calling thread's namespace; `egress_ip` is the
// "ip=" they report.
std::vector<std::unique_ptr<TcpServer>> start_trace_endpoints(const std::string& egress_ip);

// A REALITY server on loopback with the road's credentials: trace.test leads
// to kRealityTrace, each "name=address" of `overrides` to its address. A
// `dead` one accepts and never completes a handshake. Throws when it does not
// start.
std::unique_ptr<reality_peer::ServerProcess> start_reality_server(const std::vector<std::string>& overrides,
                                                                  bool dead = false);
// Its endpoint URI as a client reaches it at host:port (a relay may stand in
// between), fragment `id`.
std::string reality_uri(const reality_peer::ServerProcess& server, const std::string& host, std::uint16_t port,
                        const std::string& id);

// A Hysteria 2 server with the road's password, trace.test leading to
// kHysteriaTrace and `overrides` as above; `listen` ("address:port") where it
// listens, "" for its own default (loopback). Throws when it does not start.
std::unique_ptr<hysteria2::testing::GoPeer> start_hysteria_server(const std::vector<std::string>& overrides,
                                                                  const std::string& listen = {});
// Its endpoint URI at host and the port it listens on, fragment `id`.
std::string hysteria_uri(const hysteria2::testing::GoPeer& server, const std::string& host, const std::string& id);

}  // namespace qc::road

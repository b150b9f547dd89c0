/*
 * Starts the REALITY and Hysteria 2 test servers with fixed test credentials and builds the
 * endpoint URIs a profile names them by. Each server's resolve list begins with trace.test
 * pointing at its own loopback trace endpoint, followed by the caller's overrides.
 * start_trace_endpoints supplies those endpoints, whose bodies differ only in country code. A URI
 * takes its key or certificate pin from the running server, so a server must be started before its
 * URI is built.
 */
#include "road-world/proxy_servers.h"

#include <stdexcept>

#include "go_peer.h"
#include "reality-server/harness.h"

namespace qc::road {
namespace {

// Test-only identities (any fixed X25519 key, user and password will do).
constexpr const char* kRealityKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A";
constexpr const char* kRealityUser = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
constexpr const char* kShortId = "0a1b";
constexpr const char* kHysteriaAuth = "road-secret";

std::string trace_body(const std::string& egress_ip, const char* country) {
  return "fl=1\nip=" + egress_ip + "\nloc=" + country + "\n";
}

}  // namespace

std::vector<std::unique_ptr<TcpServer>> start_trace_endpoints(const std::string& egress_ip) {
  std::vector<std::unique_ptr<TcpServer>> servers;
  servers.push_back(std::make_unique<TcpServer>(kRealityTrace, 80, TcpServer::Mode::Http, trace_body(egress_ip, "DE")));
  servers.push_back(std::make_unique<TcpServer>(kHysteriaTrace, 80, TcpServer::Mode::Http, trace_body(egress_ip, "US")));
  return servers;
}

std::unique_ptr<reality_peer::ServerProcess> start_reality_server(const std::vector<std::string>& overrides,
                                                                  bool dead) {
  reality_peer::ServerProcess::Settings settings;
  settings.private_key = kRealityKey;
  settings.user_id = kRealityUser;
  settings.short_ids = {kShortId};
  if (dead) settings.faults = {"no-handshake"};
  settings.resolve = {std::string("trace.test=") + kRealityTrace};
  // Overrides are appended after the trace.test entry, so the trace mapping always comes first.
  settings.resolve.insert(settings.resolve.end(), overrides.begin(), overrides.end());
  auto server = std::make_unique<reality_peer::ServerProcess>(QV_REALITY_SERVER_PATH, settings);
  // A server that never reports ready is destroyed with its unique_ptr as the exception leaves.
  if (!server->ready()) throw std::runtime_error("REALITY test server did not start");
  return server;
}

std::string reality_uri(const reality_peer::ServerProcess& server, const std::string& host, std::uint16_t port,
                        const std::string& id) {
  return "vless://" + std::string(kRealityUser) + "@" + host + ":" + std::to_string(port) +
         "?security=reality&flow=xtls-rprx-vision&type=tcp&sni=reality.test&fp=chrome&pbk=" + server.public_key() +
         "&sid=" + kShortId + "#" + id;
}

std::unique_ptr<hysteria2::testing::GoPeer> start_hysteria_server(const std::vector<std::string>& overrides,
                                                                  const std::string& listen) {
  std::vector<std::string> args;
  // Without -listen the peer keeps its own default address; the URI reads the port back from the
  // server either way.
  if (!listen.empty()) args.insert(args.end(), {"-listen", listen});
  args.insert(args.end(), {"-auth", kHysteriaAuth, "-resolve", std::string("trace.test=") + kHysteriaTrace});
  for (const std::string& entry : overrides) args.insert(args.end(), {"-resolve", entry});
  auto server = std::make_unique<hysteria2::testing::GoPeer>(args);
  if (!server->ready()) throw std::runtime_error("Hysteria 2 test server did not start");
  return server;
}

// The port is read from the running server rather than passed in, and pinSHA256 carries that
// server's certificate pin.
std::string hysteria_uri(const hysteria2::testing::GoPeer& server, const std::string& host, const std::string& id) {
  return "hysteria2://" + std::string(kHysteriaAuth) + "@" + host + ":" + std::to_string(server.port()) +
         "?sni=hy2.test&pinSHA256=" + server.pin() + "#" + id;
}

}  // namespace qc::road

/*
 * Builds the road test world. The constructing thread enters a fresh host network namespace, and
 * the loopback servers (trace pages, HTTP sinks, echoes and a fixed resolver) are all bound there.
 * A TUN device connects the host side to a client namespace. Proxy peers are added on demand and
 * kept by id, and the profile, pool, options and single-endpoint documents are built from them.
 * Client-side dig, curl and python calls reach the host through the TUN. The free helpers count
 * descriptors and threads, poll conditions and unwrap the engine's JSON strings.
 */
#include "road/road_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "go_peer.h"
#include "quorcore.h"
#include "reality-server/harness.h"
#include "road-world/connection_documents.h"
#include "road-world/namespace_clients.h"
#include "road-world/proxy_servers.h"

namespace qc::road {

namespace {

void must(int status, const std::string& what) {
  if (status != 0) throw std::runtime_error("road setup failed: " + what);
}

// Wraps text in single quotes and writes each embedded quote as '\'' , so it's becomes 'it'\''s'
// and the shell sees one word.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int32_t Protection::callback(int32_t fd, void* context) {
  auto* self = static_cast<Protection*>(context);
  self->calls.fetch_add(1);
  // exchange(0) reads the stall and clears it in one step, so a value set once delays exactly one
  // call, even when calls race.
  if (const int ms = self->stall_once_ms.exchange(0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    self->stalls.fetch_add(1);
  }
  // A refusing callback returns 0 without touching the socket; 1 comes back only after the bind
  // succeeded and was counted in bound.
  if (self->refuse.load()) return 0;
  // Only sockets of the host namespace can be bound to its loopback device.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0) return 0;
  self->bound.fetch_add(1);
  return 1;
}

// ---- proxy peers -----------------------------------------------------------------------------

ProxyPeer::ProxyPeer() = default;
ProxyPeer::~ProxyPeer() = default;
ProxyPeer::ProxyPeer(ProxyPeer&&) noexcept = default;

// A Hysteria peer has no such events and reports 0.
std::size_t ProxyPeer::silent_accepts() { return reality ? reality->count_events("no-handshake-accepted") : 0; }

// Always false for a Hysteria peer.
bool ProxyPeer::wait_silent_accept_beyond(std::size_t seen, std::chrono::milliseconds limit) {
  return reality && reality->wait_events_beyond("no-handshake-accepted", seen, limit);
}

std::size_t ProxyPeer::target_count(const std::string& name) {
  std::size_t count = 0;
  if (reality) {
    // Recounted from the whole event list on each call: only command=1 requests whose target is
    // exactly this name followed by a port.
    for (const auto& event : reality->events())
      if (event.rfind("vless-request command=1", 0) == 0 && event.find(" target=" + name + ":") != std::string::npos)
        ++count;
    return count;
  }
  // The Go server's events are taken once read; count them without consuming
  // others by matching only this name's stream events.
  while (hysteria->wait_event(
      [&](const nlohmann::json& e) {
        return e.value("event", "") == "tcp" && e.value("address", "").rfind(name + ":", 0) == 0;
      },
      std::chrono::milliseconds(0)))
    ++hysteria_seen[name];
  return hysteria_seen[name];
}

// ---- the world -------------------------------------------------------------------------------

struct RoadWorld::NsEntry {
  // Keeps a descriptor for the thread's previous network namespace so the destructor can switch
  // back; setns moves only the calling thread.
  int original = -1;
  explicit NsEntry(const qc::testing::NetNamespace& ns) {
    original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered) throw std::runtime_error("cannot enter the host namespace");
  }
  ~NsEntry() {
    if (original >= 0) {
      ::setns(original, CLONE_NEWNET);
      ::close(original);
    }
  }
};

RoadWorld::RoadWorld() {
  pack_path_ = QV_ROAD_PACK;
  host_ = std::make_unique<qc::testing::NetNamespace>();
  entry_ = std::make_unique<NsEntry>(*host_);
  // From here on this thread, its children and the engine's threads live on the host side.
  must(qc::testing::run_command(std::string("ip addr add ") + kDirectAddress + "/32 dev lo"), "direct address");
  qc::testing::TunOptions tun;
  tun.mtu = 1400;
  tun.kernel_v4 = "172.19.0.1/30";
  tun.kernel_v6.clear();
  tun.routes = {"198.18.0.0/15", "198.51.100.0/24"};
  tun_ = std::make_unique<qc::testing::NetnsTun>(tun);

  tcp_ = start_trace_endpoints("127.0.0.1");
  tcp_.push_back(std::make_unique<TcpServer>("127.0.0.1", 80, TcpServer::Mode::Http, "sink"));
  // Port 80 answers "sink" on loopback and "direct" on kDirectAddress, so a page body shows
  // whether the flow went through a proxy or straight out.
  tcp_.push_back(std::make_unique<TcpServer>(kDirectAddress, 80, TcpServer::Mode::Http, "direct"));
  tcp_.push_back(std::make_unique<TcpServer>("127.0.0.1", 7, TcpServer::Mode::Echo));
  tcp_.push_back(std::make_unique<TcpServer>(kDirectAddress, 7, TcpServer::Mode::Echo));
  udp_.push_back(std::make_unique<UdpEcho>("127.0.0.1", 7));
  udp_.push_back(std::make_unique<UdpEcho>(kDirectAddress, 7));
  // The resolver knows only direct.test; every other name gets NXDOMAIN.
  dns_ = std::make_unique<DnsServer>("127.0.0.1", std::map<std::string, std::string>{{"direct.test", kDirectAddress}});
}

RoadWorld::~RoadWorld() {
  // Teardown runs roughly in reverse: peers and servers go before the TUN, and the namespace entry
  // goes before the namespace itself.
  peers_.clear();
  dns_.reset();
  udp_.clear();
  tcp_.clear();
  tun_.reset();
  // Leave the host namespace before it is removed (its removal kills what is inside).
  entry_.reset();
  host_.reset();
}

namespace {
// Every proxy server sends the road's names to the host's sinks, and a flow a
// pool carries by address alone (no fake-IP name) to the direct address
// reaches the sink too.
std::vector<std::string> sink_overrides() {
  std::vector<std::string> overrides;
  for (const char* name : {"a.test", "b.test", "sink.test", "direct.test", kDirectAddress})
    overrides.push_back(std::string(name) + "=127.0.0.1");
  return overrides;
}
}  // namespace

ProxyPeer& RoadWorld::add_reality(const std::string& id, bool dead) {
  ProxyPeer peer;
  peer.kind = ProxyPeer::Kind::Reality;
  peer.id = id;
  peer.reality = start_reality_server(sink_overrides(), dead);
  peer.port = peer.reality->port();
  peer.uri = reality_uri(*peer.reality, "127.0.0.1", peer.port, id);
  peer_order_.push_back(id);
  return peers_.emplace(id, std::move(peer)).first->second;
}

ProxyPeer& RoadWorld::add_hysteria(const std::string& id) {
  ProxyPeer peer;
  peer.kind = ProxyPeer::Kind::Hysteria2;
  peer.id = id;
  peer.hysteria = start_hysteria_server(sink_overrides());
  peer.port = peer.hysteria->port();
  peer.uri = hysteria_uri(*peer.hysteria, "127.0.0.1", id);
  peer_order_.push_back(id);
  return peers_.emplace(id, std::move(peer)).first->second;
}

ProxyPeer& RoadWorld::peer(const std::string& id) { return peers_.at(id); }

// Candidates follow the order of ids; an id that was never added makes peers_.at throw
// std::out_of_range.
std::string RoadWorld::profile(const std::vector<std::string>& ids) const {
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& id : ids) candidates.emplace_back(id, peers_.at(id).uri);
  return candidate_profile(candidates);
}

std::string RoadWorld::smart_pool(const nlohmann::json& pools, std::uint64_t startup_wait_ms,
                                  const nlohmann::json& network_change) {
  return smart_pool_document(pools, "127.0.0.1", startup_wait_ms, network_change).dump();
}

std::string RoadWorld::options(const std::string& route_mode, const std::optional<std::string>& main_exit_country) {
  nlohmann::json doc = {{"routeMode", route_mode}, {"rulePackagePath", QV_ROAD_PACK}};
  if (main_exit_country) doc["mainExitCountryCode"] = *main_exit_country;
  return doc.dump();
}

std::string RoadWorld::single_endpoint_config(const std::string& id, bool verify, std::uint64_t startup_wait_ms) const {
  const ProxyPeer& p = peers_.at(id);
  nlohmann::json config = {
      {"candidateId", id},
      {"endpointUri", p.uri},
      {"serverAddress", "127.0.0.1:" + std::to_string(p.port)},
      {"virtualDnsPeer", kDnsPeer},
      {"receiveBandwidthBps", 0},
      {"initialPaddingBytes", 256},
      {"requireSocketProtection", true},
      {"startupWaitMs", startup_wait_ms},
      {"timeout", {{"connectMs", 3000}, {"handshakeMs", 3000}, {"idleMs", 60000}}},
      {"tun",
       {{"mtu", 1400},
        {"packetChannelCapacity", 256},
        {"tcpChannelCapacity", 128},
        {"udpChannelCapacity", 128},
        {"tcpReceiveBufferBytes", 65536},
        {"tcpSendBufferBytes", 65536},
        {"maxTcpSessions", 64},
        {"maxUdpSessions", 512},
        {"udpSessionIdleMs", 60000}}}};
  // The check targets trace.test, which every proxy server sends to its own trace page.
  if (verify) config["verification"] = {{"host", "trace.test"}, {"port", 80}, {"path", "/cdn-cgi/trace"}};
  return config.dump();
}

// Hands ownership of the TUN descriptor to the caller.
int RoadWorld::take_tun_fd() { return tun_->release_fd(); }
const std::string& RoadWorld::tun_device() const { return tun_->device(); }
bool RoadWorld::tun_device_exists() { return client().run("ip link show dev " + tun_->device() + " >/dev/null") == 0; }
qc::testing::NetNamespace& RoadWorld::client() { return tun_->ns(); }

// The query runs from the client namespace, not the host side this thread is in.
std::string RoadWorld::resolve(const std::string& name) { return resolve_in(client(), kDnsPeer, name); }

std::optional<std::string> RoadWorld::http_get(const std::string& name, int max_time_s) {
  return http_get_in(client(), kDnsPeer, name, max_time_s);
}

std::optional<std::string> RoadWorld::udp_echo(const std::string& name, const std::string& text) {
  const std::string address = resolve(name);
  if (address.empty()) return std::nullopt;
  std::string out;
  // The script sends up to three times, waits 3 s for each reply and prints the first reply it
  // gets; with no reply the output stays empty, which becomes nullopt.
  const std::string script =
      "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(3)\n"
      "for _ in range(3):\n"
      " s.sendto(sys.argv[2].encode(),(sys.argv[1],7))\n"
      " try:\n  print(s.recv(65535).decode(),end='');break\n except socket.timeout:\n  pass\n";
  if (client().run("python3 -c " + shell_quote(script) + " " + address + " " + shell_quote(text), &out) != 0)
    return std::nullopt;
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- process accounting ----------------------------------------------------------------------

namespace {
std::size_t count_entries(const char* path) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(path)) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}
}  // namespace

std::size_t open_descriptors() { return count_entries("/proc/self/fd") - 1; }  // minus the directory's own
std::size_t running_threads() { return count_entries("/proc/self/task"); }

bool thread_named(const std::string& name) {
  bool found = false;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // Each thread's comm file holds its name, which Linux cuts to 15 characters, so a longer
      // name never matches.
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string line;
      std::getline(comm, line);
      found = found || line == name;
    }
    ::closedir(dir);
  }
  return found;
}

nlohmann::json take_json(char* text) {
  if (!text) return nullptr;
  // Parsing without exceptions turns malformed text into a discarded value instead of throwing,
  // and the engine's string is freed either way.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  qc_string_free(text);
  return doc;
}

std::string error_code(char* error) {
  const auto doc = take_json(error);
  // Only an object shaped like {"error": {"code": ...}} yields a code; null, malformed text or any
  // other shape gives "".
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_object()) return "";
  return doc["error"].value("code", "");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  // Polls every 20 ms until the deadline, then checks once more, so a zero limit still evaluates
  // the condition once.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace qc::road

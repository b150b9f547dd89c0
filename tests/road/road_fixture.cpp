#include "road/road_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "go_peer.h"
#include "quorcore.h"
#include "reality-server/harness.h"

namespace qc::road {

namespace {

// The REALITY server's identity on the road (any fixed X25519 key and user will do).
constexpr const char* kRealityKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A";
constexpr const char* kRealityUser = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
constexpr const char* kShortId = "0a1b";
constexpr const char* kHysteriaAuth = "road-secret";
constexpr const char* kRealityTrace = "127.0.0.2";
constexpr const char* kHysteriaTrace = "127.0.0.3";
// Names every proxy server sends to the host's sinks.
constexpr const char* kSinkNames[] = {"a.test", "b.test", "sink.test", "direct.test"};

void must(int status, const std::string& what) {
  if (status != 0) throw std::runtime_error("road setup failed: " + what);
}

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return in;
}

int bound_socket(int type, const std::string& address, std::uint16_t port, std::uint16_t* bound_port = nullptr) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in = ipv4(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port));
  }
  if (type == SOCK_STREAM) ::listen(fd, 64);
  if (bound_port) {
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    *bound_port = ntohs(in.sin_port);
  }
  return fd;
}

// Waits for input on fd or for `stop`; false when stopping.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// ---- small servers ---------------------------------------------------------------------------

TcpServer::TcpServer(const std::string& address, std::uint16_t port, Mode mode, std::string body)
    : mode_(mode), body_(std::move(body)) {
  listener_ = bound_socket(SOCK_STREAM, address, port, &port_);
  thread_ = std::thread([this] {
    while (wait_readable(listener_, stop_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      active_.fetch_add(1);
      std::thread([this, fd] {
        serve(fd);
        ::close(fd);
        active_.fetch_sub(1);
      }).detach();
    }
  });
}

TcpServer::~TcpServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
  // Connection threads notice the stop within one poll slice.
  for (int i = 0; i < 200 && active_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TcpServer::serve(int fd) {
  char buffer[65536];
  std::string request;
  while (wait_readable(fd, stop_)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    bytes_.fetch_add(static_cast<std::uint64_t>(n));
    if (mode_ == Mode::Echo) {
      if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      continue;
    }
    if (mode_ == Mode::Sink) continue;
    request.append(buffer, static_cast<std::size_t>(n));
    if (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) continue;
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    return;
  }
}

UdpEcho::UdpEcho(const std::string& address, std::uint16_t port) {
  fd_ = bound_socket(SOCK_DGRAM, address, port);
  thread_ = std::thread([this] {
    char buffer[65536];
    while (wait_readable(fd_, stop_)) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 0) ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

DnsServer::DnsServer(const std::string& address, std::map<std::string, std::string> a_records)
    : records_(std::move(a_records)) {
  fd_ = bound_socket(SOCK_DGRAM, address, 53);
  thread_ = std::thread([this] {
    std::uint8_t query[512];
    while (wait_readable(fd_, stop_)) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 12) continue;
      queries_.fetch_add(1);
      // The question: labels up to the zero byte, then type and class.
      std::size_t at = 12;
      std::string name;
      while (at < static_cast<std::size_t>(n) && query[at] != 0) {
        const std::size_t label = query[at];
        if (label > 63 || at + 1 + label >= static_cast<std::size_t>(n)) break;
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(query[at + 1 + i]));
        at += 1 + label;
      }
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      const std::uint16_t type = static_cast<std::uint16_t>((query[at + 1] << 8) | query[at + 2]);
      const std::size_t question_end = at + 5;
      std::vector<std::uint8_t> reply(query, query + question_end);
      reply[2] = 0x81;  // response, recursion desired
      reply[3] = 0x80;  // recursion available
      reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
      reply[4] = 0;
      reply[5] = 1;
      const auto record = records_.find(name);
      if (record == records_.end()) {
        reply[3] |= 3;  // NXDOMAIN
      } else if (type == 1) {
        reply[7] = 1;
        in_addr address{};
        ::inet_pton(AF_INET, record->second.c_str(), &address);
        const std::uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.insert(reply.end(), answer, answer + sizeof answer);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
        reply.insert(reply.end(), bytes, bytes + 4);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

DnsServer::~DnsServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

int32_t Protection::callback(int32_t fd, void* context) {
  auto* self = static_cast<Protection*>(context);
  self->calls.fetch_add(1);
  if (const int ms = self->stall_once_ms.exchange(0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    self->stalls.fetch_add(1);
  }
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

std::size_t ProxyPeer::silent_accepts() { return reality ? reality->count_events("no-handshake-accepted") : 0; }

bool ProxyPeer::wait_silent_accept_beyond(std::size_t seen, std::chrono::milliseconds limit) {
  return reality && reality->wait_events_beyond("no-handshake-accepted", seen, limit);
}

std::size_t ProxyPeer::target_count(const std::string& name) {
  std::size_t count = 0;
  if (reality) {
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

  tcp_.push_back(std::make_unique<TcpServer>(kRealityTrace, 80, TcpServer::Mode::Http, "fl=1\nip=127.0.0.1\nloc=DE\n"));
  tcp_.push_back(std::make_unique<TcpServer>(kHysteriaTrace, 80, TcpServer::Mode::Http, "fl=1\nip=127.0.0.1\nloc=US\n"));
  tcp_.push_back(std::make_unique<TcpServer>("127.0.0.1", 80, TcpServer::Mode::Http, "sink"));
  tcp_.push_back(std::make_unique<TcpServer>(kDirectAddress, 80, TcpServer::Mode::Http, "direct"));
  tcp_.push_back(std::make_unique<TcpServer>("127.0.0.1", 7, TcpServer::Mode::Echo));
  tcp_.push_back(std::make_unique<TcpServer>(kDirectAddress, 7, TcpServer::Mode::Echo));
  udp_.push_back(std::make_unique<UdpEcho>("127.0.0.1", 7));
  udp_.push_back(std::make_unique<UdpEcho>(kDirectAddress, 7));
  dns_ = std::make_unique<DnsServer>("127.0.0.1", std::map<std::string, std::string>{{"direct.test", kDirectAddress}});
}

RoadWorld::~RoadWorld() {
  peers_.clear();
  dns_.reset();
  udp_.clear();
  tcp_.clear();
  tun_.reset();
  // Leave the host namespace before it is removed (its removal kills what is inside).
  entry_.reset();
  host_.reset();
}

ProxyPeer& RoadWorld::add_reality(const std::string& id, bool dead) {
  reality_peer::ServerProcess::Settings settings;
  settings.private_key = kRealityKey;
  settings.user_id = kRealityUser;
  settings.short_ids = {kShortId};
  if (dead) settings.faults = {"no-handshake"};
  settings.resolve = {std::string("trace.test=") + kRealityTrace};
  for (const char* name : kSinkNames) settings.resolve.push_back(std::string(name) + "=127.0.0.1");
  // A flow a pool carries by address alone (no fake-IP name) to the direct address reaches the sink.
  settings.resolve.push_back(std::string(kDirectAddress) + "=127.0.0.1");
  ProxyPeer peer;
  peer.kind = ProxyPeer::Kind::Reality;
  peer.id = id;
  peer.reality = std::make_unique<reality_peer::ServerProcess>(QV_REALITY_SERVER_PATH, settings);
  if (!peer.reality->ready()) throw std::runtime_error("REALITY test server did not start");
  peer.port = peer.reality->port();
  peer.uri = "vless://" + std::string(kRealityUser) + "@127.0.0.1:" + std::to_string(peer.port) +
             "?security=reality&flow=xtls-rprx-vision&type=tcp&sni=reality.test&fp=chrome&pbk=" +
             peer.reality->public_key() + "&sid=" + kShortId + "#" + id;
  peer_order_.push_back(id);
  return peers_.emplace(id, std::move(peer)).first->second;
}

ProxyPeer& RoadWorld::add_hysteria(const std::string& id) {
  std::vector<std::string> args = {"-auth", kHysteriaAuth, "-resolve", std::string("trace.test=") + kHysteriaTrace};
  for (const char* name : kSinkNames) args.insert(args.end(), {"-resolve", std::string(name) + "=127.0.0.1"});
  ProxyPeer peer;
  peer.kind = ProxyPeer::Kind::Hysteria2;
  peer.id = id;
  peer.hysteria = std::make_unique<hysteria2::testing::GoPeer>(args);
  if (!peer.hysteria->ready()) throw std::runtime_error("Hysteria 2 test server did not start");
  peer.port = peer.hysteria->port();
  peer.uri = "hysteria2://" + std::string(kHysteriaAuth) + "@127.0.0.1:" + std::to_string(peer.port) +
             "?sni=hy2.test&pinSHA256=" + peer.hysteria->pin() + "#" + id;
  peer_order_.push_back(id);
  return peers_.emplace(id, std::move(peer)).first->second;
}

ProxyPeer& RoadWorld::peer(const std::string& id) { return peers_.at(id); }

std::string RoadWorld::profile(const std::vector<std::string>& ids) const {
  std::string text;
  for (const auto& id : ids) text += "#quorvelin-candidate=" + id + "\n" + peers_.at(id).uri + "\n";
  return text;
}

std::string RoadWorld::smart_pool(const nlohmann::json& pools, std::uint64_t startup_wait_ms,
                                  const nlohmann::json& network_change) {
  nlohmann::json doc;
  doc["quorCore"] = {{"startupWaitMs", startup_wait_ms},
                     {"timeout", {{"connectMs", 3000}, {"handshakeMs", 3000}, {"idleMs", 60000}}},
                     {"verification", {{"host", "trace.test"}, {"port", 80}, {"path", "/cdn-cgi/trace"}}},
                     {"networkChange", network_change},
                     {"tun", {{"dnsServers", {"127.0.0.1"}}}}};
  doc["selectorTag"] = "main";
  doc["probeUrls"] = {"https://probe.test/"};
  doc["pools"] = pools;
  return doc.dump();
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
  if (verify) config["verification"] = {{"host", "trace.test"}, {"port", 80}, {"path", "/cdn-cgi/trace"}};
  return config.dump();
}

int RoadWorld::take_tun_fd() { return tun_->release_fd(); }
const std::string& RoadWorld::tun_device() const { return tun_->device(); }
bool RoadWorld::tun_device_exists() { return client().run("ip link show dev " + tun_->device() + " >/dev/null") == 0; }
qc::testing::NetNamespace& RoadWorld::client() { return tun_->ns(); }

std::string RoadWorld::resolve(const std::string& name) {
  std::string out;
  if (client().run("dig +short +time=3 +tries=1 @" + std::string(kDnsPeer) + " " + name + " A", &out) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // The last line is the address (a CNAME chain would come first).
  const auto newline = out.rfind('\n');
  return newline == std::string::npos ? out : out.substr(newline + 1);
}

std::optional<std::string> RoadWorld::http_get(const std::string& name, int max_time_s) {
  const std::string address = resolve(name);
  if (address.empty()) return std::nullopt;
  std::string out;
  if (client().run("curl -sS --max-time " + std::to_string(max_time_s) + " --resolve " + name + ":80:" + address +
                       " http://" + name + "/ 2>/dev/null",
                   &out) != 0)
    return std::nullopt;
  return out;
}

std::optional<std::string> RoadWorld::udp_echo(const std::string& name, const std::string& text) {
  const std::string address = resolve(name);
  if (address.empty()) return std::nullopt;
  std::string out;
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
  auto doc = nlohmann::json::parse(text, nullptr, false);
  qc_string_free(text);
  return doc;
}

std::string error_code(char* error) {
  const auto doc = take_json(error);
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_object()) return "";
  return doc["error"].value("code", "");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace qc::road

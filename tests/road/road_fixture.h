#pragma once
// The engine road: a "host" namespace holding the proxy test servers, the
// trace endpoints, the sinks and the rule pack's resolver, and a client
// namespace whose TUN device carries the tunnel's address, its virtual DNS
// peer, the fake-address range and the direct test network into the engine.
// The engine runs on the host side: the world enters the host namespace on the
// calling thread, so the connection threads the engine makes start there and
// every socket it opens lives there; the protection callback binds each one to
// the host namespace's loopback device, where every server of the road is.
//
// Names on the road (the proxy servers map them to loopback targets):
//   trace.test   the egress check's trace endpoint: each proxy server reaches
//                its own, answering loc=DE (REALITY) or loc=US (Hysteria 2)
//   a.test       no rule: main pool; sink.test likewise
//   b.test       rule set "pool-b-set": the second pool
//   direct.test  direct; the rule pack's resolver answers 198.51.100.7 (public on purpose: the
//                router sends private addresses direct whatever the mode)
//   blocked.test blocked
// Every sink answers HTTP on port 80 with "sink" (through a proxy) or
// "direct" (reached directly), echoes TCP and UDP on port 7.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns/netns.h"
#include "road-world/proxy_servers.h"

namespace qc::road {

inline constexpr const char* kDirectAddress = "198.51.100.7";
inline constexpr const char* kDnsPeer = "172.19.0.2";

// The socket-protection callback's context: binds each socket to the host
// namespace's loopback device and counts the calls.
struct Protection {
  std::atomic<int> calls{0};
  std::atomic<int> bound{0};
  std::atomic<bool> refuse{false};
  // The next call holds its caller (the connection's loop) for this long; stalls counts the holds that ended.
  std::atomic<int> stall_once_ms{0};
  std::atomic<int> stalls{0};
  static int32_t callback(int32_t fd, void* context);
};

// A proxy test server process of the road.
struct ProxyPeer {
  enum class Kind { Reality, Hysteria2 };
  Kind kind;
  std::string id;
  std::uint16_t port = 0;
  std::unique_ptr<reality_peer::ServerProcess> reality;
  std::unique_ptr<hysteria2::testing::GoPeer> hysteria;
  std::string uri;  // the endpoint URI a profile names it by
  std::map<std::string, std::size_t> hysteria_seen;
  std::size_t target_count(const std::string& name);  // proxied streams to that name so far
  // A dead server's connections so far, and a wait (at most `limit`) for one
  // more than `seen`: a client has reached it.
  std::size_t silent_accepts();
  bool wait_silent_accept_beyond(std::size_t seen, std::chrono::milliseconds limit);
  ProxyPeer();
  ~ProxyPeer();
  ProxyPeer(ProxyPeer&&) noexcept;
};

struct PeerOptions {
  std::string trace_address;  // where trace.test leads from this server
  bool dead = false;          // accepts, never completes a handshake
};

class RoadWorld {
 public:
  RoadWorld();
  ~RoadWorld();
  RoadWorld(const RoadWorld&) = delete;
  RoadWorld& operator=(const RoadWorld&) = delete;

  // Proxy servers on the host's loopback. REALITY servers reach loc=DE, Hysteria 2 loc=US.
  ProxyPeer& add_reality(const std::string& id, bool dead = false);
  ProxyPeer& add_hysteria(const std::string& id);
  ProxyPeer& peer(const std::string& id);

  // "#quorvelin-candidate=<id>" + URI lines for the named peers, in order.
  std::string profile(const std::vector<std::string>& ids) const;
  // A smart pool with the road's verification; `pools` is the JSON array of pools.
  static std::string smart_pool(const nlohmann::json& pools, std::uint64_t startup_wait_ms = 15000,
                                const nlohmann::json& network_change = {{"settleMs", 0}});
  static std::string options(const std::string& route_mode = "rule",
                             const std::optional<std::string>& main_exit_country = std::nullopt);
  // A StartConfig JSON for one endpoint (no routing); verification optional.
  std::string single_endpoint_config(const std::string& id, bool verify, std::uint64_t startup_wait_ms = 15000) const;

  // The TUN descriptor, handed over once; later calls answer -1.
  int take_tun_fd();
  const std::string& tun_device() const;
  bool tun_device_exists();
  qc::testing::NetNamespace& client();

  // Inside the client namespace: dig's A answer through the virtual DNS peer ("" on failure).
  std::string resolve(const std::string& name);
  // curl http://name/ (resolved through the virtual DNS peer); the body, or nullopt on failure.
  std::optional<std::string> http_get(const std::string& name, int max_time_s = 10);
  // One UDP datagram to name:7 and its echo, or nullopt.
  std::optional<std::string> udp_echo(const std::string& name, const std::string& text);

  const std::string& pack_path() const { return pack_path_; }
  Protection& protection() { return protection_; }

 private:
  struct NsEntry;
  std::unique_ptr<qc::testing::NetNamespace> host_;
  std::unique_ptr<NsEntry> entry_;
  std::unique_ptr<qc::testing::NetnsTun> tun_;
  std::vector<std::unique_ptr<TcpServer>> tcp_;
  std::vector<std::unique_ptr<UdpEcho>> udp_;
  std::unique_ptr<DnsServer> dns_;
  std::map<std::string, ProxyPeer> peers_;
  std::vector<std::string> peer_order_;
  std::string pack_path_;
  Protection protection_;
};

// Counts of this process's open descriptors and threads.
std::size_t open_descriptors();
std::size_t running_threads();
// Whether a thread of this process carries the given name.
bool thread_named(const std::string& name);

// Parses a returned engine string and frees it.
nlohmann::json take_json(char* text);
// The "code" of an error document, or "" when there is none.
std::string error_code(char* error);

// Polls `condition` every 20 ms for at most `limit`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(120000));

}  // namespace qc::road

#pragma once
// The tunnel plan the engine hands the daemon (its reading of the engine's
// connection plan) and the check every value passes before it reaches the kernel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::helper::platform {

struct TunPlan {
  int64_t mtu = 0;
  std::string ipv4_address;             // dotted IPv4 text
  int64_t ipv4_prefix = 0;
  std::vector<std::string> dns_servers;  // IP literals, as the engine gives them
  std::string candidate_id;              // not used by the platform
};

// Plan values are outside input to the kernel and the resolver: addresses must
// parse (inet_pton), the prefix is 1..32, the MTU 576..9000, at most 8 DNS
// servers, each an IPv4 or IPv6 literal. Returns the refusal's description
// ("VPN 网络设置失败（<what>）") or nullopt when the plan may be applied.
std::optional<std::string> plan_refusal(const TunPlan& plan);

// An IPv4 network the host is on: an interface's address (host byte order)
// and its prefix length.
struct HostNetwork {
  uint32_t address = 0;
  int64_t prefix = 32;
};

// The tunnel's subnet must not overlap a network the host is on: traffic for
// the LAN (the gateway included) and its DNS would be taken into the tunnel,
// or the tunnel's into the LAN. The refusal names both networks; nullopt when
// they are apart. Expects a plan that passed plan_refusal.
std::optional<std::string> overlap_refusal(const TunPlan& plan, const std::vector<HostNetwork>& host);

}  // namespace qv::helper::platform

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

}  // namespace qv::helper::platform

#include "helper/platform/tun_plan.h"

#include <arpa/inet.h>

#include <cstdint>

namespace qv::helper::platform {
namespace {

constexpr int64_t kMinMtu = 576;
constexpr int64_t kMaxMtu = 9000;
constexpr size_t kMaxDnsServers = 8;

std::string refusal(const std::string& what) { return "VPN 网络设置失败（" + what + "）"; }

bool is_ipv4(const std::string& text) {
  in_addr address{};
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ip_literal(const std::string& text) {
  in6_addr address{};
  return is_ipv4(text) ||
         (text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &address) == 1);
}

}  // namespace

std::optional<std::string> plan_refusal(const TunPlan& plan) {
  if (!is_ipv4(plan.ipv4_address)) return refusal("ipv4Address");
  if (plan.ipv4_prefix < 1 || plan.ipv4_prefix > 32) return refusal("ipv4Prefix");
  if (plan.mtu < kMinMtu || plan.mtu > kMaxMtu) return refusal("mtu");
  if (plan.dns_servers.size() > kMaxDnsServers) return refusal("dnsServers");
  for (const std::string& server : plan.dns_servers) {
    if (!is_ip_literal(server)) return refusal("dnsServers");
  }
  return std::nullopt;
}

}  // namespace qv::helper::platform

/*
 * Validates a tunnel plan and checks its IPv4 subnet against the host's networks. plan_refusal
 * tests the fields in a fixed order (address, prefix, MTU, DNS count, then each DNS literal) and
 * returns the first failure as text built by refusal(). overlap_refusal parses the address again,
 * converts it to host byte order, and compares it with each HostNetwork under the shorter of the
 * two masks. Both return nullopt when nothing is refused.
 */
#include "helper/platform/tun_plan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

namespace qv::helper::platform {
namespace {

// Inclusive bounds used by plan_refusal.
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

// Prefixes of 0 or less and 32 or more are handled apart because shifting a 32-bit value by 32 is
// undefined. For example, /30 gives ~((1<<2)-1) = 0xfffffffc.
uint32_t mask_of(int64_t prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xffffffffu;
  return ~((uint32_t{1} << (32 - prefix)) - 1);
}

std::string network_text(uint32_t address, int64_t prefix) {
  const uint32_t network = address & mask_of(prefix);
  return std::to_string(network >> 24) + "." + std::to_string((network >> 16) & 0xff) + "." +
         std::to_string((network >> 8) & 0xff) + "." + std::to_string(network & 0xff) + "/" + std::to_string(prefix);
}

}  // namespace

std::optional<std::string> overlap_refusal(const TunPlan& plan, const std::vector<HostNetwork>& host) {
  in_addr parsed{};
  // The address is parsed here again, and an unparsable one gets the same refusal text that
  // plan_refusal gives.
  if (inet_pton(AF_INET, plan.ipv4_address.c_str(), &parsed) != 1) return refusal("ipv4Address");
  const uint32_t tunnel = ntohl(parsed.s_addr);
  for (const HostNetwork& network : host) {
    // Two networks overlap when they agree on the shorter of their prefixes.
    const uint32_t shorter = mask_of(std::min(plan.ipv4_prefix, network.prefix));
    if ((tunnel & shorter) == (network.address & shorter)) {
      return refusal("隧道网络 " + network_text(tunnel, plan.ipv4_prefix) + " 与本机网络 " +
                     network_text(network.address, network.prefix) + " 重叠");
    }
  }
  return std::nullopt;
}

std::optional<std::string> plan_refusal(const TunPlan& plan) {
  // The order of the checks decides which field is named when several are wrong.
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

/*
 * Checks plan_refusal and overlap_refusal against one valid plan, good_plan, which each case
 * copies and changes through a single lambda. The first test puts every field on the edges of its
 * accepted range and expects no refusal. The second breaks one field at a time and expects the
 * refusal text that names that field. The third expects a refusal only when a host network shares
 * addresses with the tunnel's /30. Each loop streams or traces the case name, so a failure shows
 * which row failed.
 */
#include "helper/platform/tun_plan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

namespace qv::helper::platform {
namespace {

TunPlan good_plan() {
  TunPlan plan;
  plan.mtu = 1500;
  plan.ipv4_address = "198.18.0.1";
  plan.ipv4_prefix = 30;
  plan.dns_servers = {"198.18.0.2", "fd00:19::2"};
  return plan;
}

TEST(TunPlanCheck, AcceptsEngineRangesAndEdges) {
  EXPECT_EQ(plan_refusal(good_plan()), std::nullopt);
  struct Case {
    const char* name;
    std::function<void(TunPlan&)> change;
  };
  // Each change lands exactly on an inclusive bound (prefix 1 and 32, MTU 576 and 9000, eight
  // servers) or empties the server list, which passes because the per-server loop then checks
  // nothing.
  const Case cases[] = {
      {"prefix 1", [](TunPlan& p) { p.ipv4_prefix = 1; }},
      {"prefix 32", [](TunPlan& p) { p.ipv4_prefix = 32; }},
      {"mtu 576", [](TunPlan& p) { p.mtu = 576; }},
      {"mtu 9000", [](TunPlan& p) { p.mtu = 9000; }},
      {"eight servers", [](TunPlan& p) { p.dns_servers.assign(8, "1.1.1.1"); }},
      {"no servers", [](TunPlan& p) { p.dns_servers.clear(); }},
  };
  for (const Case& c : cases) {
    TunPlan plan = good_plan();
    c.change(plan);
    EXPECT_EQ(plan_refusal(plan), std::nullopt) << c.name;
  }
}

TEST(TunPlanCheck, RefusesValuesThatAreNotWhatTheKernelExpects) {
  struct Case {
    std::function<void(TunPlan&)> change;
    const char* refusal;
  };
  const Case cases[] = {
      {[](TunPlan& p) { p.ipv4_address = "198.18.0"; }, "VPN 网络设置失败（ipv4Address）"},
      {[](TunPlan& p) { p.ipv4_address = "fd00::1"; }, "VPN 网络设置失败（ipv4Address）"},
      {[](TunPlan& p) { p.ipv4_address = "-v"; }, "VPN 网络设置失败（ipv4Address）"},
      {[](TunPlan& p) { p.ipv4_address = std::string("1.2.3.4\0x", 9); }, "VPN 网络设置失败（ipv4Address）"},
      {[](TunPlan& p) { p.ipv4_prefix = 0; }, "VPN 网络设置失败（ipv4Prefix）"},
      {[](TunPlan& p) { p.ipv4_prefix = 33; }, "VPN 网络设置失败（ipv4Prefix）"},
      {[](TunPlan& p) { p.mtu = 0; }, "VPN 网络设置失败（mtu）"},
      {[](TunPlan& p) { p.mtu = 65536; }, "VPN 网络设置失败（mtu）"},
      {[](TunPlan& p) { p.dns_servers = {"-x"}; }, "VPN 网络设置失败（dnsServers）"},
      {[](TunPlan& p) { p.dns_servers = {"dns.example"}; }, "VPN 网络设置失败（dnsServers）"},
      {[](TunPlan& p) { p.dns_servers = {"1.1.1.1", "1.1.1.1 ; x"}; }, "VPN 网络设置失败（dnsServers）"},
      {[](TunPlan& p) { p.dns_servers.assign(9, "1.1.1.1"); }, "VPN 网络设置失败（dnsServers）"},
  };
  for (const Case& c : cases) {
    TunPlan plan = good_plan();
    c.change(plan);
    // Comparing the exact text also proves that the one broken field, not some earlier check,
    // produced the refusal.
    EXPECT_EQ(plan_refusal(plan), std::optional<std::string>(c.refusal)) << c.refusal;
  }
}

TEST(TunPlanCheck, RefusesATunnelNetworkThatOverlapsTheHosts) {
  // 198.18.0.1/30 is 198.18.0.0 .. 198.18.0.3.
  const auto host = [](const char* text, int64_t prefix) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    // ntohl puts the address in host byte order, the same conversion overlap_refusal applies to
    // the tunnel address.
    return HostNetwork{ntohl(address.s_addr), prefix};
  };
  struct Case {
    const char* name;
    HostNetwork network;
    bool refused;
  };
  const Case cases[] = {
      {"the LAN holds the tunnel's address", host("198.18.0.2", 24), true},
      {"a host address inside the tunnel network", host("198.18.0.3", 32), true},
      {"a wider LAN around it", host("198.0.0.1", 8), true},
      {"the neighbouring /30", host("198.18.0.4", 30), false},
      {"the next /24", host("198.18.1.1", 24), false},
      {"another private network", host("192.168.1.10", 24), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = overlap_refusal(good_plan(), {host("10.0.0.5", 8), c.network});
    EXPECT_EQ(refusal.has_value(), c.refused);
  }
  EXPECT_EQ(overlap_refusal(good_plan(), {host("198.18.0.77", 24)}),
            "VPN 网络设置失败（隧道网络 198.18.0.0/30 与本机网络 198.18.0.0/24 重叠）");
  EXPECT_EQ(overlap_refusal(good_plan(), {}), std::nullopt);
}

}  // namespace
}  // namespace qv::helper::platform

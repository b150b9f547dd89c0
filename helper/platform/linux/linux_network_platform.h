#pragma once
// The Linux form of the daemon's tunnel interface and system network settings:
// a TUN device configured over rtnetlink (IPv4 address and prefix, MTU, link
// up, fd00:19::1/126 without duplicate-address detection, the split routes
// 0.0.0.0/1, 128.0.0.0/1, ::/1 and 8000::/1 through it), the resolver pointed
// at the tunnel's DNS, a wait until the kernel routes the probe addresses
// through the device, and the packet-flow bridge. reset confirms the device is
// gone and the probes no longer lead to it before the state counts as clean.
// On a host without IPv6 (host_ipv6.h) the IPv6 address, the two IPv6 routes
// and the IPv6 probes are left out, and the log says so; where the host has
// IPv6, a refused IPv6 step fails the set-up like any other.
//
// Netlink sockets are opened by the calling thread, so everything happens in
// that thread's network namespace.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/linux/dns_settings.h"
#include "helper/platform/linux/socket_pair_bridge.h"
#include "helper/platform/linux/tun_flow.h"
#include "helper/platform/network_platform.h"

namespace qv::helper::platform::linux_net {

struct NetworkPlatformOptions {
  DnsSettingsOptions dns;
  // Addresses whose route lookups must name the device once it is up, and must
  // not once it is gone. A lookup sends nothing.
  std::vector<std::string> probe_addresses = {"1.0.0.1", "2606:4700:4700::1001"};
  std::chrono::milliseconds route_wait{3000};
  std::chrono::milliseconds poll_interval{20};
};

class LinuxNetworkPlatform final : public NetworkPlatform {
 public:
  explicit LinuxNetworkPlatform(NetworkPlatformOptions options = {});
  ~LinuxNetworkPlatform() override;

  int32_t open_tun(const TunPlan& plan) override;
  void reset() noexcept override;
  bool clean() const noexcept override;
  void restore_leftovers() noexcept override;
  bool resolver_rebuilt() const noexcept override;

  // The running tunnel's interface name (empty when none), for status samples.
  std::string interface_name() const;

 private:
  void configure(const TunPlan& plan);
  // The host's IPv4 networks (loopback aside), for the plan's overlap check.
  std::vector<HostNetwork> host_networks();
  void wait_for_routes(uint32_t ifindex);
  bool released(uint32_t ifindex);
  void set_clean(bool value);

  const NetworkPlatformOptions options_;
  std::unique_ptr<DnsSettings> dns_;
  std::unique_ptr<TunFlow> flow_;
  std::unique_ptr<SocketPairBridge> bridge_;
  bool carries_ipv6_ = true;               // false: the host has no IPv6, the tunnel runs IPv4 alone
  bool dns_pending_ = false;                // DNS applied (or partly) and not yet reverted
  std::optional<uint32_t> cleanup_index_;   // the device whose removal reset must confirm
  std::string cleanup_name_;
  mutable std::mutex clean_lock_;
  bool clean_ = true;
};

}  // namespace qv::helper::platform::linux_net

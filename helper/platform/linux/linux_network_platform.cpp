#include "helper/platform/linux/linux_network_platform.h"

#include <errno.h>
#include <string.h>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "helper/platform/linux/host_ipv6.h"
#include "helper/platform/linux/netlink.h"
#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

constexpr char kTunnelIpv6[] = "fd00:19::1";
constexpr uint8_t kTunnelIpv6Prefix = 126;

struct SplitRoute {
  const char* destination;
  uint8_t length;
};
constexpr SplitRoute kSplitRoutes4[] = {{"0.0.0.0", 1}, {"128.0.0.0", 1}};
constexpr SplitRoute kSplitRoutes6[] = {{"::", 1}, {"8000::", 1}};

const char* error_name(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "EIO";
}

// A refused netlink step: the log line and the daemon error name the step and
// the kernel's error.
[[noreturn]] void fail_step(const char* step, int error) {
  std::fprintf(stderr, "VPN network setup failed: %s (%s)\n", step, error_name(error));
  throw PlatformError::daemon(std::string("VPN 网络设置失败（") + step + " " + error_name(error) + "）");
}

}  // namespace

LinuxNetworkPlatform::LinuxNetworkPlatform(NetworkPlatformOptions options)
    : options_(std::move(options)), dns_(make_system_dns(options_.dns)) {}

LinuxNetworkPlatform::~LinuxNetworkPlatform() { reset(); }

bool LinuxNetworkPlatform::clean() const noexcept {
  std::lock_guard guard(clean_lock_);
  return clean_;
}

void LinuxNetworkPlatform::set_clean(bool value) {
  std::lock_guard guard(clean_lock_);
  clean_ = value;
}

std::string LinuxNetworkPlatform::interface_name() const { return flow_ ? flow_->name() : std::string(); }

void LinuxNetworkPlatform::restore_leftovers() noexcept {
  // A failure is logged by the resolver layer; the daemon serves all the same.
  (void)dns_->restore_leftovers();
}

bool LinuxNetworkPlatform::resolver_rebuilt() const noexcept { return dns_->rebuilt(); }

int32_t LinuxNetworkPlatform::open_tun(const TunPlan& plan) {
  // Plan values reach the kernel and the resolver only after they parse.
  if (auto refusal = plan_refusal(plan)) throw PlatformError::daemon(*refusal);
  reset();
  if (!clean()) throw PlatformError::daemon("上一次连接仍在清理，请稍后重试");
  // With the previous tunnel gone, every IPv4 address left is the host's own.
  if (auto refusal = overlap_refusal(plan, host_networks())) throw PlatformError::daemon(*refusal);

  int error = 0;
  flow_ = TunFlow::open(&error);
  if (!flow_) throw PlatformError::daemon("无法创建 VPN 连接（" + std::to_string(error) + "）");
  cleanup_index_ = flow_->index();
  cleanup_name_ = flow_->name();
  set_clean(false);
  try {
    configure(plan);
    bridge_ = std::make_unique<SocketPairBridge>(*flow_);
    return bridge_->open();
  } catch (...) {
    reset();
    throw;
  }
}

std::vector<HostNetwork> LinuxNetworkPlatform::host_networks() {
  int error = 0;
  auto netlink = Netlink::open(0, &error);
  if (!netlink) fail_step("netlink", error);
  std::vector<AddressInfo> addresses;
  if ((error = netlink->dump_addresses(AF_INET, &addresses)) != 0) fail_step("addresses", error);
  std::vector<HostNetwork> networks;
  for (const AddressInfo& address : addresses) {
    // Loopback addresses are the host's alone and never on the wire.
    if (address.scope == RT_SCOPE_HOST) continue;
    uint32_t value = 0;
    std::memcpy(&value, address.address.bytes, sizeof value);
    networks.push_back({ntohl(value), address.prefix});
  }
  return networks;
}

void LinuxNetworkPlatform::configure(const TunPlan& plan) {
  const uint32_t ifindex = flow_->index();
  int error = 0;
  auto netlink = Netlink::open(0, &error);
  if (!netlink) fail_step("netlink", error);

  // A host without IPv6 has no IPv6 traffic to carry or to leak: the tunnel
  // comes up with IPv4 alone. Where the host has IPv6, every IPv6 step counts.
  carries_ipv6_ = host_carries_ipv6(flow_->name());
  if (!carries_ipv6_) {
    std::fprintf(stderr,
                 "IPv6 is disabled on this host: the tunnel carries IPv4 only "
                 "(no IPv6 address, routes or readiness probe)\n");
  }

  IpAddress ipv4;
  IpAddress::parse(plan.ipv4_address, &ipv4);
  if ((error = netlink->add_address(ifindex, ipv4, static_cast<uint8_t>(plan.ipv4_prefix), false)) != 0) {
    fail_step("address", error);
  }
  if ((error = netlink->set_link_mtu_up(ifindex, static_cast<uint32_t>(plan.mtu))) != 0) fail_step("link", error);
  if (carries_ipv6_) {
    IpAddress ipv6;
    IpAddress::parse(kTunnelIpv6, &ipv6);
    if ((error = netlink->add_address(ifindex, ipv6, kTunnelIpv6Prefix, true)) != 0) fail_step("address6", error);
  }
  auto add_routes = [&](const auto& routes) {
    for (const SplitRoute& route : routes) {
      IpAddress destination;
      IpAddress::parse(route.destination, &destination);
      if ((error = netlink->add_route(ifindex, destination, route.length)) != 0) fail_step("route", error);
    }
  };
  add_routes(kSplitRoutes4);
  if (carries_ipv6_) add_routes(kSplitRoutes6);

  dns_pending_ = true;
  dns_->apply(ifindex, plan.dns_servers);
  wait_for_routes(ifindex);
}

void LinuxNetworkPlatform::wait_for_routes(uint32_t ifindex) {
  int error = 0;
  auto netlink = Netlink::open(0, &error);
  if (!netlink) fail_step("netlink", error);
  const auto deadline = std::chrono::steady_clock::now() + options_.route_wait;
  for (;;) {
    bool all_through_device = true;
    for (const std::string& probe : options_.probe_addresses) {
      IpAddress address;
      if (!IpAddress::parse(probe, &address)) {
        all_through_device = false;
        break;
      }
      if (address.family == AF_INET6 && !carries_ipv6_) continue;
      uint32_t oif = 0;
      if (netlink->route_lookup(address, &oif) != 0 || oif != ifindex) {
        all_through_device = false;
        break;
      }
    }
    // Tested before the clock, so routes already in place pass at the deadline.
    if (all_through_device) return;
    if (std::chrono::steady_clock::now() >= deadline) throw PlatformError::daemon("VPN 网络设置尚未完成，请重试");
    std::this_thread::sleep_for(options_.poll_interval);
  }
}

bool LinuxNetworkPlatform::released(uint32_t ifindex) {
  int error = 0;
  auto netlink = Netlink::open(0, &error);
  if (!netlink) return false;
  if (netlink->link_exists(ifindex) != ENODEV) return false;
  for (const std::string& probe : options_.probe_addresses) {
    IpAddress address;
    uint32_t oif = 0;
    if (IpAddress::parse(probe, &address) && netlink->route_lookup(address, &oif) == 0 && oif == ifindex) {
      return false;
    }
  }
  return true;
}

void LinuxNetworkPlatform::reset() noexcept {
  if (bridge_) bridge_->close();
  // resolved's per-link settings are reverted while the link still exists.
  if (dns_pending_ && cleanup_index_ && dns_->revert(*cleanup_index_)) dns_pending_ = false;
  if (flow_) {
    // Closing the descriptor removes the device with its addresses and routes,
    // and ends the reader whose pending request still points at the bridge.
    flow_->close();
    flow_.reset();
  }
  bridge_.reset();
  if (!cleanup_index_) return;
  const uint32_t ifindex = *cleanup_index_;
  const auto deadline = std::chrono::steady_clock::now() + options_.route_wait;
  for (;;) {
    if (dns_pending_ && dns_->revert(ifindex)) dns_pending_ = false;
    if (!dns_pending_ && released(ifindex)) {
      cleanup_index_.reset();
      cleanup_name_.clear();
      set_clean(true);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Kept, so the next reset confirms again.
      set_clean(false);
      return;
    }
    std::this_thread::sleep_for(options_.poll_interval);
  }
}

}  // namespace qv::helper::platform::linux_net

/*
 * Computes a NetworkPath from one snapshot of rtnetlink dumps and sysfs, and runs a thread that
 * delivers a fresh path after each burst of notifications until stop() signals an eventfd.
 * current_path opens its own request-only socket for each call. The thread's multicast socket only
 * wakes it and is drained unread. Each computation reads sysfs again for every listed link's type.
 */
#include "helper/platform/linux/path_monitor.h"

#include <errno.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "helper/platform/linux/netlink.h"

namespace qv::helper::platform::linux_net {
namespace {

// Default routes through links with this prefix never satisfy the path, though such links can
// still be listed as available.
constexpr char kTunnelPrefix[] = "qvtun";

bool sysfs_has(const std::string& name, const char* entry) {
  struct stat info {};
  return stat(("/sys/class/net/" + name + "/" + entry).c_str(), &info) == 0;
}

std::string uevent_devtype(const std::string& name) {
  std::ifstream uevent("/sys/class/net/" + name + "/uevent");
  std::string line;
  // Reads at most 64 lines, and the first DEVTYPE= line wins. A missing file yields an empty
  // string, because getline fails at once.
  for (int lines = 0; lines < 64 && std::getline(uevent, line); ++lines) {
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

InterfaceType type_of(const LinkInfo& link) {
  if (link.hw_type == ARPHRD_LOOPBACK || (link.flags & IFF_LOOPBACK)) return InterfaceType::loopback;
  // An empty name or one containing '/' would build a sysfs path outside the interface's own
  // directory, so sysfs is never consulted for it.
  if (link.name.find('/') != std::string::npos || link.name.empty()) return InterfaceType::other;
  const std::string devtype = uevent_devtype(link.name);
  // Wi-Fi is tested before the ARPHRD_ETHER check, because Wi-Fi links report the Ethernet
  // hardware type too.
  if (sysfs_has(link.name, "wireless") || sysfs_has(link.name, "phy80211") || devtype == "wlan") {
    return InterfaceType::wifi;
  }
  if (devtype == "wwan") return InterfaceType::cellular;
  if (link.hw_type == ARPHRD_ETHER) return InterfaceType::wired_ethernet;
  return InterfaceType::other;
}

// Needs both IFF_UP (administratively up) and IFF_RUNNING (operationally up).
bool is_up(const LinkInfo& link) { return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING); }

}  // namespace

NetworkPath PathMonitor::current_path(int* error) {
  NetworkPath path;
  auto netlink = Netlink::open(0, error);
  if (!netlink) return path;
  std::vector<LinkInfo> links;
  std::vector<RouteInfo> routes;
  std::vector<RouteInfo> routes6;
  // Links and IPv4 routes must both dump, or the path is returned with status unknown and *error
  // set.
  if ((*error = netlink->dump_links(&links)) != 0 || (*error = netlink->dump_routes(AF_INET, &routes)) != 0) {
    return path;
  }
  // A kernel without IPv6 answers the dump with an error: IPv4 alone decides then.
  if (netlink->dump_routes(AF_INET6, &routes6) == 0) routes.insert(routes.end(), routes6.begin(), routes6.end());

  std::sort(links.begin(), links.end(), [](const LinkInfo& a, const LinkInfo& b) { return a.index < b.index; });
  // Default routes through up links that are not our tunnel, preferred first.
  std::vector<RouteInfo> defaults;
  for (const RouteInfo& route : routes) {
    // Only default routes (dst_len 0) of the main table that name a device count. Routes with oif
    // 0 are skipped.
    if (route.dst_len != 0 || route.table != RT_TABLE_MAIN || route.oif == 0) continue;
    auto link = std::find_if(links.begin(), links.end(), [&route](const LinkInfo& l) { return l.index == route.oif; });
    if (link == links.end() || !is_up(*link) || link->name.rfind(kTunnelPrefix, 0) == 0) continue;
    defaults.push_back(route);
  }
  // A stable sort keeps dump order among equal metrics. With eth0 at metric 100 and wlan0 at 600,
  // eth0 comes first.
  std::stable_sort(defaults.begin(), defaults.end(),
                   [](const RouteInfo& a, const RouteInfo& b) { return a.priority < b.priority; });
  // Available interfaces in order of preference: those carrying a default route
  // (best metric first), then the other up links by index.
  std::vector<uint32_t> order;
  for (const RouteInfo& route : defaults) {
    // A link carrying both an IPv4 and an IPv6 default route is listed once, at its best metric's
    // place.
    if (std::find(order.begin(), order.end(), route.oif) == order.end()) order.push_back(route.oif);
  }
  for (const LinkInfo& link : links) {
    if (is_up(link) && std::find(order.begin(), order.end(), link.index) == order.end()) order.push_back(link.index);
  }
  for (uint32_t index : order) {
    // Every index in order came from links itself, or from a route whose link was found there, so
    // find_if always finds one.
    const LinkInfo& link = *std::find_if(links.begin(), links.end(), [index](const LinkInfo& l) { return l.index == index; });
    path.available.push_back({link.name, link.index, type_of(link)});
  }
  for (const RouteInfo& route : defaults) {
    path.status = PathStatus::satisfied;
    auto link = std::find_if(path.available.begin(), path.available.end(),
                             [&route](const PathInterface& candidate) { return candidate.index == route.oif; });
    // used_types stays free of duplicates, in best-metric order.
    if (!path.uses(link->type)) path.used_types.push_back(link->type);
  }
  // requires_connection is never produced here.
  if (path.status != PathStatus::satisfied) path.status = PathStatus::unsatisfied;
  *error = 0;
  return path;
}

int PathMonitor::start(Callback callback) {
  // A second start while running answers 0 and keeps the first callback.
  if (thread_.joinable()) return 0;
  int error = 0;
  // The socket is opened on the calling thread, hence in its namespace. The shared_ptr lets the
  // thread's lambda own it.
  std::shared_ptr<Netlink> events(
      Netlink::open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                    &error));
  if (!events) return error;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return errno;
  const int wake_fd = wake_fd_;
  thread_ = std::thread([events, wake_fd, callback = std::move(callback)] {
    pthread_setname_np(pthread_self(), "qv-path-monitor");
    for (;;) {
      int error = 0;
      // A failed computation skips the callback but keeps watching.
      NetworkPath path = current_path(&error);
      if (error == 0) callback(path);
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {events->fd(), POLLIN, 0}};
      int ready;
      do {
        ready = poll(fds, 2, -1);
      } while (ready < 0 && errno == EINTR);
      // A signal on the eventfd, or a poll failure, ends the thread.
      if (ready < 0 || fds[0].revents != 0) return;
      // One drain absorbs a whole burst, so several notifications cause one recomputation.
      if (events->drain_notifications() < 0) return;
    }
  });
  return 0;
}

// The write wakes the thread's poll before join. The descriptor is closed only after join, so the
// thread never polls a closed descriptor. Without a start, wake_fd_ is -1 and join is skipped.
void PathMonitor::stop() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // Any nonzero counter value wakes the poll, so a short or failed write is ignored.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

}  // namespace qv::helper::platform::linux_net

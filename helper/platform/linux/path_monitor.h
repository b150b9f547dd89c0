#pragma once
// Watches the network through rtnetlink (link, address and route groups) and
// hands a freshly computed NetworkPath to its callback after the initial dump
// and after every burst of notifications. The path is satisfied when the main
// table holds a default route through an up link that is not our own tunnel
// ("qvtun…"); the interfaces carrying such routes are the ones the path uses,
// and they come first (best metric first) among the available interfaces.
//
// Interface types: loopback by hardware type; Wi-Fi when the interface has a
// "wireless" (or "phy80211") entry in sysfs; cellular when its uevent says
// DEVTYPE=wwan; wired Ethernet for the other Ethernet-type links (veth
// included); everything else (TUN devices among them) is "other".
//
// The monitor thread and its sockets live in the network namespace of the
// thread that calls start().

#include <functional>
#include <string>
#include <thread>

#include "helper/platform/linux/network_path.h"

namespace qv::helper::platform::linux_net {

class PathMonitor {
 public:
  using Callback = std::function<void(const NetworkPath&)>;

  PathMonitor() = default;
  ~PathMonitor() { stop(); }
  PathMonitor(const PathMonitor&) = delete;
  PathMonitor& operator=(const PathMonitor&) = delete;

  // 0, or the errno that kept the netlink socket from opening.
  int start(Callback callback);
  // Joins the monitor thread; never called from the callback.
  void stop();

  // One computation from the kernel's current tables, on the calling thread.
  static NetworkPath current_path(int* error);

 private:
  std::thread thread_;
  int wake_fd_ = -1;
};

}  // namespace qv::helper::platform::linux_net

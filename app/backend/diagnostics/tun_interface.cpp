/*
 * Lists the caller's IPv4 addresses with getifaddrs, turns each into dotted text and lets
 * tun_interface_from pick the first qvtun-named entry in 172.19.0.x.
 */
#include "app/backend/diagnostics/tun_interface.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace qv::app::diagnostics {

std::optional<std::string> tun_interface_from(const std::vector<InterfaceAddress>& addresses) {
  for (const auto& entry : addresses) {
    if (entry.ipv4.rfind("172.19.0.", 0) == 0 && entry.name.rfind("qvtun", 0) == 0) return entry.name;
  }
  return std::nullopt;
}

std::optional<std::string> tun_interface_name() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Entries without an address, non-IPv4 ones and unnamed ones are skipped; an interface with
    // several IPv4 addresses yields one entry for each.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    addresses.push_back({entry->ifa_name, text});
  }
  ::freeifaddrs(list);
  return tun_interface_from(addresses);
}

}  // namespace qv::app::diagnostics

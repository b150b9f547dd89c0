/*
 * Picks the physical interface the tunnel should use from a NetworkPath, reduces an interface's
 * addresses to a sorted signature, and decides when a change of physical network is worth one
 * report. The addresses come from system_interface_addresses and are filtered by name in
 * network_addresses. NetworkChangeTracker keeps the last reported network (known_) apart from the
 * latest one observed (current_), so changes seen before listening starts are reported only once,
 * when it starts.
 */
#include "helper/platform/linux/network_path.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace qv::helper::platform::linux_net {

const char* interface_type_text(InterfaceType type) {
  switch (type) {
    case InterfaceType::other: return "other";
    case InterfaceType::wifi: return "wifi";
    case InterfaceType::cellular: return "cellular";
    case InterfaceType::wired_ethernet: return "wiredEthernet";
    case InterfaceType::loopback: return "loopback";
    // Falls through to the shared "unknown" return, which also covers any value outside the enum.
    case InterfaceType::unknown: break;
  }
  return "unknown";
}

const char* path_status_text(PathStatus status) {
  switch (status) {
    case PathStatus::satisfied: return "satisfied";
    case PathStatus::unsatisfied: return "unsatisfied";
    case PathStatus::requires_connection: return "requiresConnection";
    case PathStatus::unknown: break;
  }
  return "unknown";
}

bool NetworkPath::uses(InterfaceType type) const {
  return std::find(used_types.begin(), used_types.end(), type) != used_types.end();
}

std::optional<PathInterface> choose_physical_interface(const NetworkPath& path) {
  auto first_of = [&path](InterfaceType type) -> std::optional<PathInterface> {
    for (const PathInterface& candidate : path.available) {
      if (candidate.type == type) return candidate;
    }
    return std::nullopt;
  };
  // first_of scans `available` in its preferred-first order. If used_types is {wired_ethernet,
  // cellular} and both have interfaces, the cellular one wins by this fixed type order. A used
  // type with no available interface is passed over.
  for (InterfaceType type : {InterfaceType::wifi, InterfaceType::cellular, InterfaceType::wired_ethernet}) {
    if (path.uses(type)) {
      if (auto chosen = first_of(type)) return chosen;
    }
  }
  // Reached only when no used type has an available interface. Neither order lists other or
  // loopback, so those types are never returned.
  const InterfaceType expensive_order[] = {InterfaceType::cellular, InterfaceType::wifi, InterfaceType::wired_ethernet};
  const InterfaceType cheap_order[] = {InterfaceType::wifi, InterfaceType::wired_ethernet, InterfaceType::cellular};
  for (InterfaceType type : path.expensive ? expensive_order : cheap_order) {
    if (auto chosen = first_of(type)) return chosen;
  }
  return std::nullopt;
}

std::vector<std::string> network_addresses(const std::vector<InterfaceAddress>& all, const std::string& name) {
  std::set<std::string> ipv4;
  std::set<std::string> ipv6;
  for (const InterfaceAddress& entry : all) {
    if (entry.interface_name != name) continue;
    if (entry.family == AF_INET) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, entry.bytes, text, sizeof(text)) != nullptr) ipv4.insert(text);
    } else if (entry.family == AF_INET6) {
      // bytes fe 80 through fe bf match: the mask keeps the top two bits of the second byte, and
      // 0x80 means they are 10.
      if (entry.bytes[0] == 0xfe && (entry.bytes[1] & 0xc0) == 0x80) continue;  // fe80::/10
      static const char kHex[] = "0123456789abcdef";
      std::string prefix;
      // Only the first eight bytes are encoded, as 16 lowercase hex digits. Addresses that differ
      // only in their interface identifier therefore collapse into one set entry.
      for (int i = 0; i < 8; ++i) {
        prefix += kHex[entry.bytes[i] >> 4];
        prefix += kHex[entry.bytes[i] & 0xf];
      }
      ipv6.insert(prefix + "/64");
    }
  }
  // IPv6 prefixes count only when the interface has no IPv4 address; std::set keeps either list
  // sorted and free of duplicates.
  const std::set<std::string>& chosen = ipv4.empty() ? ipv6 : ipv4;
  return {chosen.begin(), chosen.end()};
}

std::vector<InterfaceAddress> system_interface_addresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  // On failure there is no list to free, and the result stays empty.
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries with no address are skipped; families other than IPv4 and IPv6 are dropped below.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    InterfaceAddress address;
    address.interface_name = entry->ifa_name;
    address.family = entry->ifa_addr->sa_family;
    if (address.family == AF_INET) {
      std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (address.family == AF_INET6) {
      std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    result.push_back(std::move(address));
  }
  freeifaddrs(list);
  return result;
}

// The first observation only sets the baseline and never reports. While not listening, current_
// moves and known_ stays behind, so start_listening can compare the two.
bool NetworkChangeTracker::observe(const PhysicalNetwork& network) {
  current_ = network;
  if (!known_) {
    known_ = network;
    return false;
  }
  if (listening_ && network != *known_) {
    known_ = network;
    ++reports_;
    return true;
  }
  return false;
}

// Example: observe(A) before listening sets known_ to A, then observe(B) only sets current_ to B.
// start_listening then finds B differs from A, sets known_ to B, counts one report and answers
// true.
bool NetworkChangeTracker::start_listening() {
  listening_ = true;
  if (!current_) return false;
  if (!known_) {
    known_ = current_;
    return false;
  }
  if (*current_ != *known_) {
    known_ = current_;
    ++reports_;
    return true;
  }
  return false;
}

}  // namespace qv::helper::platform::linux_net

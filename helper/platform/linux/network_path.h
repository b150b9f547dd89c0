#pragma once
// What the binder knows of the network at one moment (a "path"), the choice of
// the physical interface from it, the address signature of an interface and
// the tracker that decides when the engine is told the network changed. Pure
// logic: the path monitor builds paths from rtnetlink, tests build them by hand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::helper::platform::linux_net {

enum class InterfaceType { other, wifi, cellular, wired_ethernet, loopback, unknown };
enum class PathStatus { satisfied, unsatisfied, requires_connection, unknown };

const char* interface_type_text(InterfaceType type);  // "wiredEthernet", ...
const char* path_status_text(PathStatus status);      // "satisfied", ...

struct PathInterface {
  std::string name;
  uint32_t index = 0;
  InterfaceType type = InterfaceType::other;
};

struct NetworkPath {
  PathStatus status = PathStatus::unknown;
  std::vector<PathInterface> available;   // up interfaces, preferred first
  std::vector<InterfaceType> used_types;  // types of the interfaces carrying the default route
  bool expensive = false;
  bool constrained = false;

  bool uses(InterfaceType type) const;
};

// Wi-Fi, cellular, then wired Ethernet among the types the path uses; otherwise
// the first available interface by the order for expensive or cheap paths.
// "other" (every TUN, our own included) and loopback are never chosen.
std::optional<PathInterface> choose_physical_interface(const NetworkPath& path);

// One interface address as the system lists it.
struct InterfaceAddress {
  std::string interface_name;
  int family = 0;        // AF_INET or AF_INET6
  uint8_t bytes[16] = {};
};

// The sorted IPv4 texts of the interface, or when it has none its sorted
// non-link-local IPv6 /64 prefixes ("20010db8000000a1/64").
std::vector<std::string> network_addresses(const std::vector<InterfaceAddress>& all, const std::string& name);
// The system's list (getifaddrs); empty when it cannot be read.
std::vector<InterfaceAddress> system_interface_addresses();

struct PhysicalNetwork {
  std::string interface_name;
  uint32_t interface_index = 0;
  std::vector<std::string> addresses;
  bool operator==(const PhysicalNetwork&) const = default;
};

// Reports each change of the physical network once, and changes seen while the
// engine was starting once when listening begins.
class NetworkChangeTracker {
 public:
  bool observe(const PhysicalNetwork& network);
  bool start_listening();
  void stop_listening() { listening_ = false; }
  uint64_t reports() const { return reports_; }

 private:
  std::optional<PhysicalNetwork> current_;
  std::optional<PhysicalNetwork> known_;
  bool listening_ = false;
  uint64_t reports_ = 0;
};

}  // namespace qv::helper::platform::linux_net

#pragma once
// The name of the tunnel's interface: the helper daemon's TUN device
// ("qvtun" and a number) that carries an IPv4 address of the tunnel's range
// 172.19.0.x. Read from the system's interface list (no program is run).

#include <optional>
#include <string>
#include <vector>

namespace qv::app::diagnostics {

struct InterfaceAddress {
  std::string name;
  std::string ipv4;  // dotted quad
};

// The first entry whose address lies in 172.19.0.x and whose name begins with
// "qvtun" (the prefix alone counts).
std::optional<std::string> tun_interface_from(const std::vector<InterfaceAddress>& addresses);

// From the interfaces of the caller's network namespace; none when they
// cannot be read.
std::optional<std::string> tun_interface_name();

}  // namespace qv::app::diagnostics

#pragma once
// The tunnel interface's traffic for the status reply: the interface that
// holds the tunnel's IPv4 address (from the interface address list) and its
// received and sent byte counters, read from the kernel's 64-bit statistics
// (<sys_class_net>/<name>/statistics), so they do not wrap at 4 GiB.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::helper {

// {"interface", "downloadBytes", "uploadBytes"}, or nullopt when no interface
// holds the address or its counters cannot be read.
std::optional<nlohmann::json> traffic_sample(const std::string& interface_address, const std::string& sys_class_net);

}  // namespace qv::helper

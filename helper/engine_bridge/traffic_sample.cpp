/*
 * Maps an IPv4 address to the interface that holds it, then reads that interface's received and
 * sent byte counters from statistics files. It answers JSON only when all three are found.
 */
#include "helper/engine_bridge/traffic_sample.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <fstream>

namespace qv::helper {

using nlohmann::json;

namespace {

// Answers nullopt when the file is missing or does not start with an unsigned number.
std::optional<std::uint64_t> read_counter(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<json> traffic_sample(const std::string& interface_address, const std::string& sys_class_net) {
  in_addr wanted{};
  // inet_pton answers 1 only for a dotted IPv4 address, so "lo" or an empty string gives nullopt.
  if (interface_address.empty() || ::inet_pton(AF_INET, interface_address.c_str(), &wanted) != 1)
    return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::string name;
  // Takes the first IPv4 entry with the wanted address, skipping entries without an address or a
  // name.
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (address->sin_addr.s_addr == wanted.s_addr) {
      name = entry->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  // Kernel interface names never hold "/"; refuse anything that could leave the directory.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  // The 64-bit counters: no wrap at 4 GiB.
  const std::string base = sys_class_net + "/" + name + "/statistics/";
  const auto received = read_counter(base + "rx_bytes");
  const auto sent = read_counter(base + "tx_bytes");
  // Both counters must read, so a sample never mixes a value with a missing one.
  if (!received || !sent) return std::nullopt;
  return json{{"interface", name}, {"downloadBytes", *received}, {"uploadBytes", *sent}};
}

}  // namespace qv::helper

#pragma once
// The masks of a pack's routing categories, and its fake-address network.
// Computed by the policy router when it is built; the package loader computes
// them too, so a pack whose routing lists name unknown rule sets is refused
// before anything uses it.

#include <cstdint>

#include "kit/expected.h"
#include "rulepack/rule_pack.h"

namespace qc::rulepack {

struct Ipv4Network {
  std::uint32_t address = 0;  // host order; bits past the prefix may be set
  std::uint8_t prefix_length = 0;

  bool contains(std::uint32_t host_order_address) const noexcept;
};

enum class PackMasksError : std::uint8_t { InvalidFakeRange, UnknownRuleSet };

struct PackMasks {
  std::uint64_t local = 0;
  std::uint64_t block = 0;
  std::uint64_t direct = 0;
  std::uint64_t download = 0;
  std::uint64_t streaming = 0;
  std::uint64_t proxy = 0;
  std::uint64_t dns_direct = 0;
  std::uint64_t dns_proxy = 0;
  Ipv4Network fake_network;

  // fakeIpRange first (address/prefix, prefix at most 32), then the eight
  // lists in table order; the first failure is returned.
  static Expected<PackMasks, PackMasksError> compute(const RulePack& pack);
};

// "a.b.c.d/n" with a strict dotted quad and n of 0 to 32.
Expected<Ipv4Network, PackMasksError> parse_ipv4_network(std::string_view text);

}  // namespace qc::rulepack

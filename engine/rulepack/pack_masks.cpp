/*
 * Turns a loaded pack's routing metadata into values that can be tested directly. The fake-address
 * range text becomes an Ipv4Network through a strict dotted-quad parser. Each of the eight
 * rule-set name lists becomes one 64-bit mask through mask_for_names. compute checks the range
 * before any list and stops at the first bad input.
 */
#include "rulepack/pack_masks.h"

#include <charconv>

#include "rulepack/lookups.h"

namespace qc::rulepack {
namespace {

// Decimal 0..max without sign or leading zeros.
bool parse_small(std::string_view text, unsigned max, unsigned& out) {
  // Allows at most three digits and no leading zero, so "0" and "255" pass while "007", "01" and
  // "" fail. from_chars then refuses signs and any other characters.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v > max) return false;
  out = v;
  return true;
}

}  // namespace

bool Ipv4Network::contains(std::uint32_t a) const noexcept {
  if (prefix_length == 0) return true;
  // The guard keeps the shift below 32. For /10 the mask is 0xFFC00000, and both sides are masked,
  // so host bits set in address do not matter.
  const std::uint32_t net_mask = prefix_length >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix_length);
  return (a & net_mask) == (address & net_mask);
}

Expected<Ipv4Network, PackMasksError> parse_ipv4_network(std::string_view text) {
  const auto fail = unexpected(PackMasksError::InvalidFakeRange);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail;
  unsigned prefix = 0;
  if (!parse_small(text.substr(slash + 1), 32, prefix)) return fail;
  std::string_view rest = text.substr(0, slash);
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = rest.find('.');
    // The first three octets must each end at a dot and the fourth must not, so both "1.2.3/8" and
    // "1.2.3.4.5/8" fail.
    if ((i < 3) == (dot == std::string_view::npos)) return fail;
    unsigned octet = 0;
    if (!parse_small(rest.substr(0, dot), 255, octet)) return fail;
    address = (address << 8) | octet;
    rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  return Ipv4Network{address, static_cast<std::uint8_t>(prefix)};
}

Expected<PackMasks, PackMasksError> PackMasks::compute(const RulePack& pack) {
  auto network = parse_ipv4_network(pack.metadata.dnsPolicy.fakeIpRange);
  if (!network) return unexpected(network.error());
  PackMasks masks;
  masks.fake_network = *network;
  const ClientRouting& r = pack.metadata.clientRouting;
  const std::pair<const std::vector<std::string>*, std::uint64_t*> lists[] = {
      {&r.localRuleSets, &masks.local},         {&r.blockRuleSets, &masks.block},
      {&r.directRuleSets, &masks.direct},       {&r.downloadRuleSets, &masks.download},
      {&r.streamingRuleSets, &masks.streaming}, {&r.proxyRuleSets, &masks.proxy},
      {&r.dnsDirectRuleSets, &masks.dns_direct}, {&r.dnsProxyRuleSets, &masks.dns_proxy},
  };
  for (const auto& [names, out] : lists) {
    auto mask = mask_for_names(pack, *names);
    if (!mask) return unexpected(PackMasksError::UnknownRuleSet);
    *out = *mask;
  }
  return masks;
}

}  // namespace qc::rulepack

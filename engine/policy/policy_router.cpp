/*
 * Builds a router from a rule pack and pool settings, then classifies connections and DNS
 * questions against it. build checks the pack's masks and every tag, turns each pool's rule-set
 * names into a bitmask, picks the AI pool, and normalises the probe domains and the pack's suffix
 * lists once. route merges the domain and IP rule masks and walks a fixed precedence: control,
 * blocked fake, block, probe, AI, local, private or IPv6 fallback, pools, then the route mode.
 * dns_action applies a similar precedence to decide fake answers. Routers made by with_pools and
 * with_package share one atomic route-mode cell.
 */
#include "policy/policy_router.h"

#include <algorithm>

#include "policy/builtin_suffixes.h"
#include "rulepack/lookups.h"
#include "rulepack/name.h"

namespace qc::policy {
namespace {

using rulepack::normalize_name;
using rulepack::suffix_matches;

// Longest accepted probe name after normalising; 253 bytes pass and 254 are refused.
constexpr std::size_t kMaxProbeDomainBytes = 253;

// Works for both the vector members and the built-in std::arrays. Entries must already be
// normalised because name is normalised. An empty list yields false.
template <class List>
bool suffix_match_any(std::string_view name, const List& normalized_entries) {
  return std::any_of(normalized_entries.begin(), normalized_entries.end(),
                     [&](const auto& entry) { return suffix_matches(name, entry); });
}

// Keeps order and every entry, duplicates included.
std::vector<std::string> normalized_all(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) out.push_back(normalize_name(e));
  return out;
}

// Only UnknownRuleSet survives as a pack error (code 5); every other masks error becomes
// invalid_config (code 7).
PolicyError from_masks_error(rulepack::PackMasksError e) {
  return e == rulepack::PackMasksError::UnknownRuleSet ? PolicyError::wrap(rulepack::RulePackError::UnknownRuleSet)
                                                        : PolicyError::invalid_config();
}

// to_uint puts the first octet in the high byte, so the in_v4 constants read left to right.
std::uint32_t host_order(const boost::asio::ip::address_v4& a) { return a.to_uint(); }

bool in_v4(std::uint32_t a, std::uint32_t net, unsigned prefix) {
  // Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined; prefix 12 gives
  // mask 0xFFF00000.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  return (a & mask) == (net & mask);
}

// Addresses that never leave through a proxy when no rule names them.
bool is_private_v4(std::uint32_t a) {
  return in_v4(a, 0x0A000000, 8) || in_v4(a, 0x7F000000, 8) || in_v4(a, 0xAC100000, 12) ||
         in_v4(a, 0xC0A80000, 16) || a == 0xFFFFFFFF || in_v4(a, 0xE0000000, 4) || in_v4(a, 0xA9FE0000, 16) ||
         in_v4(a, 0x64400000, 10);
}

bool is_direct_v6(const boost::asio::ip::address_v6::bytes_type& b) {
  const boost::asio::ip::address_v6::bytes_type loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == loopback || b[0] == 0xFF || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace

std::string_view PolicyError::message() const noexcept {
  return kind == Kind::Pack ? rulepack::message(pack) : "routing policy configuration is invalid";
}

// The check runs per byte, so any non-ASCII byte fails and the 128 limit counts bytes.
bool is_valid_tag(std::string_view tag) noexcept {
  if (tag.empty() || tag.size() > 128) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Runs the same mask computation as build and discards the result.
Expected<void, PolicyError> validate_rule_pack(const rulepack::RulePack& pack) {
  auto masks = PackMasks::compute(pack);
  if (!masks) return unexpected(from_masks_error(masks.error()));
  return {};
}

// Only create makes a new mode cell; with_pools and with_package pass the existing one on, so
// set_route_mode on any of them is seen by all.
Expected<SharedPolicyRouter, PolicyError> PolicyRouter::create(SharedRulePack pack, std::uint8_t route_mode,
                                                               std::string_view main_tag,
                                                               const std::vector<PoolPolicy>& pools,
                                                               const std::vector<std::string>& probe_domains) {
  auto cell = std::make_shared<std::atomic<std::uint8_t>>(route_mode);
  return build(std::move(pack), std::move(cell), main_tag, pools, probe_domains);
}

Expected<SharedPolicyRouter, PolicyError> PolicyRouter::with_pools(std::string_view main_tag,
                                                                   const std::vector<PoolPolicy>& pools,
                                                                   const std::vector<std::string>& probe_domains) const {
  return build(pack_, mode_, main_tag, pools, probe_domains);
}

Expected<SharedPolicyRouter, PolicyError> PolicyRouter::with_package(SharedRulePack pack, std::string_view main_tag,
                                                                     const std::vector<PoolPolicy>& pools,
                                                                     const std::vector<std::string>& probe_domains) const {
  return build(std::move(pack), mode_, main_tag, pools, probe_domains);
}

Expected<SharedPolicyRouter, PolicyError> PolicyRouter::build(SharedRulePack pack, ModeCell mode,
                                                              std::string_view main_tag,
                                                              const std::vector<PoolPolicy>& pools,
                                                              const std::vector<std::string>& probe_domains) {
  // Every refusal returns before the router is shared, so a half-built router never escapes.
  if (!pack || !mode) return unexpected(PolicyError::invalid_config());
  if (!is_valid_tag(main_tag)) return unexpected(PolicyError::invalid_config());
  auto masks = PackMasks::compute(*pack);
  if (!masks) return unexpected(from_masks_error(masks.error()));

  // Plain new because the constructor is private to make_shared.
  std::shared_ptr<PolicyRouter> router(new PolicyRouter());
  router->masks_ = *masks;
  for (const PoolPolicy& pool : pools) {
    if (!is_valid_tag(pool.tag)) return unexpected(PolicyError::invalid_config());
    std::uint64_t mask = 0;
    for (const std::string& name : pool.rule_sets) {
      const auto it = pack->rule_set_index.find(name);
      // The bit is the set's index in the pack. A pool whose names all miss, such as "ghost", ends
      // with mask 0 and is dropped without error.
      if (it != pack->rule_set_index.end()) mask |= std::uint64_t(1) << it->second;  // unknown names skipped
    }
    if (mask != 0) router->pools_.push_back({pool.tag, mask});
  }

  // The first pool in configuration order that covers acl-ai or acl-ai-egress becomes the AI pool;
  // with none, AI names go to the main pool.
  std::uint64_t ai_bits = 0;
  for (const char* name : {"acl-ai", "acl-ai-egress"}) {
    const auto it = pack->rule_set_index.find(name);
    if (it != pack->rule_set_index.end()) ai_bits |= std::uint64_t(1) << it->second;
  }
  router->ai_tag_ = std::string(main_tag);
  for (const PoolEntry& entry : router->pools_) {
    if (entry.mask & ai_bits) {
      router->ai_tag_ = entry.tag;
      break;
    }
  }

  // Normalising first lets "Probe.Example." and " probe.example " collapse into one entry; the
  // first occurrence keeps its place.
  for (const std::string& raw : probe_domains) {
    std::string name = normalize_name(raw);
    if (name.empty() || name.size() > kMaxProbeDomainBytes ||
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return unexpected(PolicyError::invalid_config());
    if (std::find(router->probe_domains_.begin(), router->probe_domains_.end(), name) == router->probe_domains_.end())
      router->probe_domains_.push_back(std::move(name));
  }
  // At least one distinct probe domain is required.
  if (router->probe_domains_.empty()) return unexpected(PolicyError::invalid_config());

  const auto& routing = pack->metadata.clientRouting;
  const auto& dns = pack->metadata.dnsPolicy;
  router->control_suffixes_ = normalized_all(routing.controlDomainSuffixes);
  router->direct_suffixes_ = normalized_all(routing.directDomainSuffixes);
  router->bypass_domains_ = normalized_all(dns.fakeIpBypassDomains);
  router->bypass_suffixes_ = normalized_all(dns.fakeIpBypassSuffixes);
  router->main_tag_ = std::string(main_tag);
  // The pack is moved last because pack is read through above.
  router->pack_ = std::move(pack);
  router->mode_ = std::move(mode);
  return SharedPolicyRouter(std::move(router));
}

PolicyDecision PolicyRouter::route(std::optional<std::string_view> domain, const boost::asio::ip::address& address,
                                   std::uint16_t port, bool udp) const {
  const rulepack::RulePack& pack = *pack_;
  // An absent domain, or one that normalises to empty such as "  " or "...", counts as no domain.
  const std::string name = domain ? normalize_name(*domain) : std::string();
  const bool has_domain = !name.empty();
  const bool v4 = address.is_v4();
  // Only IPv4 addresses can fall in the fake range.
  const bool in_fake = v4 && masks_.fake_network.contains(host_order(address.to_v4()));
  // Deferred so that a named fake address never consults IP rules.
  auto ip_mask = [&]() {
    return v4 ? rulepack::match_ip(pack, address.to_v4().to_bytes()) : rulepack::match_ip(pack, address.to_v6().to_bytes());
  };

  std::uint64_t e = 0;
  bool fake = false;
  if (!has_domain) {
    // A fake address without its name cannot be classified, so it is blocked before any rule.
    if (in_fake) return PolicyDecision::block();  // a fake address whose name is gone
    e = ip_mask();
  } else {
    // Control suffixes win even over block rules.
    if (suffix_match_any(name, control_suffixes_)) return PolicyDecision::direct();
    if (in_fake) {
      // A fake address's IP means nothing, so only the name counts. The fake flag then skips the
      // private and IPv6 fallback below.
      e = rulepack::match_normalized_domain(pack, name);
      fake = true;
    } else {
      e = rulepack::match_normalized_domain(pack, name) | ip_mask();
    }
  }

  if (e & masks_.block) return PolicyDecision::block();
  if (has_domain) {
    // Probe names go to the main pool even when a pool's set matches, but only after the block
    // check.
    if (suffix_match_any(name, probe_domains_)) return PolicyDecision::proxy(main_tag_);
    if (suffix_match_any(name, kAiServiceSuffixes)) return PolicyDecision::proxy(ai_tag_);
  }
  if (e & masks_.local) return PolicyDecision::direct();
  if (!fake) {
    // A non-fake IPv6 address without a local rule stops here, so IPv6 never reaches the pools or
    // the main pool.
    if (!v4) return is_direct_v6(address.to_v6().to_bytes()) ? PolicyDecision::direct() : PolicyDecision::block();
    if (is_private_v4(host_order(address.to_v4()))) return PolicyDecision::direct();
  }
  // The first pool in configuration order whose mask meets e wins.
  for (const PoolEntry& entry : pools_)
    if (entry.mask & e) return PolicyDecision::proxy(entry.tag);

  // A direct rule or direct suffix hands the choice to the route mode. The QUIC block is reached
  // only for names that are not direct, so x.direct.youtube.com still follows the mode.
  bool by_mode = (e & masks_.direct) != 0;
  if (!by_mode && has_domain) {
    if (suffix_match_any(name, direct_suffixes_)) {
      by_mode = true;
    } else if (udp && port == 443 && suffix_match_any(name, kVideoServiceSuffixes)) {
      return PolicyDecision::block();
    }
  }
  if (!by_mode) return PolicyDecision::proxy(main_tag_);
  // Global mode sends even direct destinations to the main pool.
  return route_mode() == RouteMode::Global ? PolicyDecision::proxy(main_tag_) : PolicyDecision::direct();
}

bool PolicyRouter::dns_action(std::string_view raw, bool default_fake) const {
  const std::string name = normalize_name(raw);
  if (suffix_match_any(name, control_suffixes_)) return false;
  // An exact match only: sub.bypass.example is not covered by bypass.example here.
  if (std::find(bypass_domains_.begin(), bypass_domains_.end(), name) != bypass_domains_.end()) return false;
  if (suffix_match_any(name, bypass_suffixes_)) return false;
  const std::uint64_t m = rulepack::match_normalized_domain(*pack_, name);
  // Local matches win before probe, AI or pool checks.
  if (m & masks_.local) return false;
  if (suffix_match_any(name, probe_domains_) || suffix_match_any(name, kAiServiceSuffixes)) return true;
  for (const PoolEntry& entry : pools_)
    if (m & entry.mask) return true;
  if (m & masks_.dns_direct) return false;
  if (suffix_match_any(name, direct_suffixes_)) return false;
  // default_fake is consulted only after every direct check. Without it, only the download and
  // DNS-proxy categories get fake answers.
  if (default_fake) return true;
  return (m & (masks_.download | masks_.dns_proxy)) != 0;
}

RouteMode PolicyRouter::route_mode() const noexcept {
  // Relaxed order is enough because the byte is read on its own and guards no other data.
  return route_mode_from_byte(mode_->load(std::memory_order_relaxed));
}

void PolicyRouter::set_route_mode(RouteMode mode) const noexcept {
  mode_->store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
}

std::vector<std::string> PolicyRouter::pool_tags() const {
  // Starts with the main tag, which may also appear again as a pool's tag.
  std::vector<std::string> tags{main_tag_};
  for (const PoolEntry& entry : pools_) tags.push_back(entry.tag);
  return tags;
}

std::string PolicyRouter::debug_string() const {
  return "PolicyRouter { route_mode: " + std::string(debug_name(route_mode())) + ", main_tag: \"" + main_tag_ +
         "\", pool_count: " + std::to_string(pools_.size()) +
         ", probe_domain_count: " + std::to_string(probe_domains_.size()) + ", .. }";
}

}  // namespace qc::policy

#pragma once
// Classifies every destination of a routed connection as direct, blocked or
// one of the proxy pools, and decides which DNS questions get fake answers.
// Immutable after it is built apart from its route-mode cell, which routers
// made from one another share.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kit/expected.h"
#include "policy/policy_error.h"
#include "policy/route_mode.h"
#include "rulepack/pack_masks.h"
#include "rulepack/rule_pack.h"

namespace qc::policy {

// One pool as configured: its tag and the rule-set names it serves.
struct PoolPolicy {
  std::string tag;
  std::vector<std::string> rule_sets;
};

struct PolicyDecision {
  enum class Kind : std::uint8_t { Direct, Block, Proxy };
  Kind kind = Kind::Direct;
  std::string tag;  // the pool of a Proxy decision

  static PolicyDecision direct() { return {Kind::Direct, {}}; }
  static PolicyDecision block() { return {Kind::Block, {}}; }
  static PolicyDecision proxy(std::string tag) { return {Kind::Proxy, std::move(tag)}; }
  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

using PackMasks = rulepack::PackMasks;
using SharedRulePack = std::shared_ptr<const rulepack::RulePack>;

class PolicyRouter;
using SharedPolicyRouter = std::shared_ptr<const PolicyRouter>;

class PolicyRouter {
 public:
  struct PoolEntry {
    std::string tag;
    std::uint64_t mask = 0;
  };

  // A new route-mode cell holding route_mode (0 "rule", other "global").
  // main_tag is the default pool's tag; pools are the other live pools in
  // configuration order (the main pool needs no entry of its own).
  static Expected<SharedPolicyRouter, PolicyError> create(SharedRulePack pack, std::uint8_t route_mode,
                                                          std::string_view main_tag, const std::vector<PoolPolicy>& pools,
                                                          const std::vector<std::string>& probe_domains);

  // Same pack and route-mode cell, new pools.
  Expected<SharedPolicyRouter, PolicyError> with_pools(std::string_view main_tag, const std::vector<PoolPolicy>& pools,
                                                       const std::vector<std::string>& probe_domains) const;
  // New pack, same route-mode cell (a live update keeps the mode).
  Expected<SharedPolicyRouter, PolicyError> with_package(SharedRulePack pack, std::string_view main_tag,
                                                         const std::vector<PoolPolicy>& pools,
                                                         const std::vector<std::string>& probe_domains) const;

  // The decision for a new TCP connection (udp false) or UDP flow. domain is
  // the name the DNS engine knows for the address, if any.
  PolicyDecision route(std::optional<std::string_view> domain, const boost::asio::ip::address& address,
                       std::uint16_t port, bool udp) const;

  // True: answer the question with a fake address.
  bool dns_action(std::string_view name, bool default_fake) const;

  RouteMode route_mode() const noexcept;
  void set_route_mode(RouteMode mode) const noexcept;

  // The main tag first, then each pool's tag in order (the main tag may repeat).
  std::vector<std::string> pool_tags() const;

  // "PolicyRouter { route_mode: Rule, main_tag: \"main\", pool_count: 2, probe_domain_count: 1, .. }"
  std::string debug_string() const;

  const SharedRulePack& rule_pack() const noexcept { return pack_; }
  const std::string& main_tag() const noexcept { return main_tag_; }
  const std::string& ai_tag() const noexcept { return ai_tag_; }
  const std::vector<PoolEntry>& pools() const noexcept { return pools_; }
  const std::vector<std::string>& probe_domains() const noexcept { return probe_domains_; }
  const PackMasks& masks() const noexcept { return masks_; }

 private:
  using ModeCell = std::shared_ptr<std::atomic<std::uint8_t>>;
  static Expected<SharedPolicyRouter, PolicyError> build(SharedRulePack pack, ModeCell mode, std::string_view main_tag,
                                                         const std::vector<PoolPolicy>& pools,
                                                         const std::vector<std::string>& probe_domains);
  PolicyRouter() = default;

  SharedRulePack pack_;
  ModeCell mode_;
  std::string main_tag_;
  std::string ai_tag_;
  std::vector<PoolEntry> pools_;
  std::vector<std::string> probe_domains_;
  PackMasks masks_;
  // The pack's suffix lists, normalised once here rather than on every call.
  std::vector<std::string> control_suffixes_;
  std::vector<std::string> direct_suffixes_;
  std::vector<std::string> bypass_domains_;
  std::vector<std::string> bypass_suffixes_;
};

// The router's test of a pack, run by the package loader: fake range and
// routing lists must resolve.
Expected<void, PolicyError> validate_rule_pack(const rulepack::RulePack& pack);

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-".
bool is_valid_tag(std::string_view tag) noexcept;

}  // namespace qc::policy

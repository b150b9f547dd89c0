/*
 * Turns an update's live pools into what the runtime and router are given: the routed identity,
 * the rule policies of the pools that are not main, and each pool's outbound keyed by tag.
 */
#include "update/routed_identity.h"

#include <algorithm>

#include "prepare/pool_members.h"

namespace qc::update {

std::optional<runtime::RuntimeIdentity> routed_identity(policy::SharedPolicyRouter router,
                                                        const std::vector<LivePool>& pools,
                                                        std::optional<std::string> main_exit_country_code,
                                                        std::uint64_t generation) {
  // Without a pool marked main there is no identity; if several are marked, the first in order
  // supplies the top-level members.
  const auto main = std::find_if(pools.begin(), pools.end(), [](const LivePool& p) { return p.main; });
  if (main == pools.end()) return std::nullopt;
  runtime::RuntimeIdentity identity;
  // Every pool, the main one included, is listed in the given order.
  for (const auto& pool : pools) identity.pools.push_back({pool.tag, pool.members, pool.main});
  identity.main_exit_country_code = std::move(main_exit_country_code);
  identity.policy_router = std::move(router);
  identity.members = main->members;
  identity.generation = generation;
  return identity;
}

std::vector<policy::PoolPolicy> pool_policies(const std::vector<LivePool>& pools) {
  std::vector<policy::PoolPolicy> policies;
  for (const auto& pool : pools) {
    // The main pool gets no policy entry.
    if (!pool.main) policies.push_back({pool.tag, pool.rule_sets});
  }
  return policies;
}

tun::OutboundMap outbound_pools(const std::vector<LivePool>& pools) {
  tun::OutboundMap outbounds;
  // With a repeated tag, the outbound of the later pool wins.
  for (const auto& pool : pools) outbounds.insert_or_assign(pool.tag, pool.outbound);
  return outbounds;
}

}  // namespace qc::update

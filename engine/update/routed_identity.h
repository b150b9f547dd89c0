#pragma once
// The identity of a routed connection: its live pools, the main pool's
// members standing for its candidate, the main exit country, the router and
// the generation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "policy/policy_router.h"
#include "runtime/runtime_identity.h"
#include "tun/routed.h"
#include "update/routing_control.h"

namespace qc::update {

// Nothing when no pool is the main pool.
std::optional<runtime::RuntimeIdentity> routed_identity(policy::SharedPolicyRouter router,
                                                        const std::vector<LivePool>& pools,
                                                        std::optional<std::string> main_exit_country_code,
                                                        std::uint64_t generation);

// The router's pool entries: every pool not flagged main, in order (the main
// pool is reached by its tag).
std::vector<policy::PoolPolicy> pool_policies(const std::vector<LivePool>& pools);
// Each pool's tag to its outbound, for the routed outbound's route table.
tun::OutboundMap outbound_pools(const std::vector<LivePool>& pools);

}  // namespace qc::update

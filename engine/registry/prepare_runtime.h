#pragma once
// The runtime preparation: turns a validated start configuration into a
// started data plane with the connection's identity, for each of the three
// kinds of start (routed, pooled, single endpoint).

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "policy/policy_router.h"
#include "registry/prepared_runtime.h"
#include "tun/routed.h"

namespace qc::registry {

// Runs on the connection's event loop; the deadline bounds every candidate
// race. Cancelled by being dropped.
boost::asio::awaitable<Expected<PreparedRuntime, runtime::StartError>> prepare_runtime(
    runtime::StartConfig config, PreparationDeadline deadline, contract::SharedSocketProtector protector,
    kit::LoopHandle loop);

// The router's pools: every pool but the main one, in order (the router
// reaches the main pool by its tag).
std::vector<policy::PoolPolicy> pool_policies(const std::vector<update::LivePool>& pools);
// Each pool's tag to its outbound.
tun::OutboundMap outbound_pools(const std::vector<update::LivePool>& pools);

}  // namespace qc::registry

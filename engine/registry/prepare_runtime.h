#pragma once
// The runtime preparation: turns a validated start configuration into a
// started data plane with the connection's identity, for each of the three
// kinds of start (routed, pooled, single endpoint).

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "registry/prepared_runtime.h"

namespace qc::registry {

// Runs on the connection's event loop; the deadline bounds every candidate
// race. Cancelled by being dropped.
boost::asio::awaitable<Expected<PreparedRuntime, runtime::StartError>> prepare_runtime(
    runtime::StartConfig config, PreparationDeadline deadline, contract::SharedSocketProtector protector,
    kit::LoopHandle loop);

}  // namespace qc::registry

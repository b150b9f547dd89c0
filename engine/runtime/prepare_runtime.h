#pragma once
// The runtime preparation: turns a validated start configuration into a
// running data plane with the connection's identity.

#include <boost/asio/awaitable.hpp>

#include "runtime/prepared_runtime.h"

namespace qc::runtime {

// Runs on the connection's event loop; the deadline bounds every candidate
// race. Cancelled by being dropped.
boost::asio::awaitable<Expected<PreparedRuntime, StartError>> prepare_runtime(
    StartConfig config, PreparationDeadline deadline, contract::SharedSocketProtector protector);

}  // namespace qc::runtime

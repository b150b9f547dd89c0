#pragma once
// What a successful runtime preparation hands to the connection thread: the
// started data plane, the identity slot, the pools to watch for reselection
// and, after a routed start, the routing control.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contract/socket_protector.h"
#include "kit/expected.h"
#include "kit/loop.h"
#include "kit/watch.h"
#include "prepare/pool_members.h"
#include "reselect/reselect_monitor.h"
#include "runtime/runtime_identity.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"
#include "tun/diagnostics.h"
#include "update/routing_control.h"

namespace qc::registry {

// A started data plane, not yet joined to a tunnel descriptor. Used on the
// connection's event loop only; its counters and network-reset signal
// outlive it and are read and signalled from any thread.
class DataPlane {
 public:
  // Runs the tunnel descriptor loop: true when the stop signal ended it,
  // false when the data plane failed. Either way the data plane and the
  // descriptor are closed by the time it ends.
  using DescriptorTask = boost::asio::awaitable<bool>;

  virtual ~DataPlane() = default;
  virtual std::shared_ptr<tun::TunDiagnostics> diagnostics() const = 0;
  virtual std::shared_ptr<tun::TunNetworkReset> network_reset() const = 0;
  // Takes over the descriptor and the data plane; on the connection's loop.
  // Absent when the descriptor cannot be set up (it is closed then).
  virtual boost::asio::awaitable<std::optional<DescriptorTask>> run_on_descriptor(int fd,
                                                                                 kit::WatchReceiver<bool> stop) && = 0;
};

// A pool whose reselection monitor starts once the descriptor is attached.
struct ReselectWatch {
  prepare::SharedPoolMembers members;
  reselect::WatchSpec spec;
};

struct PreparedRuntime {
  std::unique_ptr<DataPlane> data_plane;
  runtime::SharedIdentitySlot identity;
  std::vector<ReselectWatch> watches;
  std::shared_ptr<update::RoutingControl> routing_control;
};

using PreparationDeadline = std::chrono::steady_clock::time_point;

// Runs on the connection's event loop, which `loop` reaches from other
// threads; cancelled by being dropped.
using Preparation = std::function<boost::asio::awaitable<Expected<PreparedRuntime, runtime::StartError>>(
    runtime::StartConfig config, PreparationDeadline deadline, contract::SharedSocketProtector protector,
    kit::LoopHandle loop)>;

}  // namespace qc::registry

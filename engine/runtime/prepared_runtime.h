#pragma once
// What a successful runtime preparation hands to the connection thread: the
// started data plane, the identity slot, and the data plane's counters and
// network-reset signal (which outlive the data plane).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "contract/socket_protector.h"
#include "kit/expected.h"
#include "kit/watch.h"
#include "runtime/runtime_identity.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"

namespace qc::runtime {

// The data plane's counters as the status document reads them.
struct DataPlaneCounters {
  std::optional<std::string> last_tcp_session_error;
  std::optional<std::string> data_plane_failure;
  std::uint64_t tcp_session_failures = 0;
  std::uint64_t tcp_policy_blocks = 0;
  std::uint64_t tcp_idle_expirations = 0;
  std::uint64_t tcp_admission_drops = 0;
  std::uint64_t tcp_peer_closed_sessions = 0;
  std::uint64_t tcp_network_resets = 0;
  std::uint64_t udp_packet_drops = 0;
  std::uint64_t udp_flow_errors = 0;
  std::uint64_t udp_network_resets = 0;
  std::uint64_t tcp_orphaned_after_response = 0;
  std::uint64_t tcp_resets_after_response = 0;
  std::uint64_t data_plane_restarts = 0;
};

// The parts of a data plane that outlive it: read and signalled from any thread.
class DataPlaneSignals {
 public:
  virtual ~DataPlaneSignals() = default;
  virtual DataPlaneCounters counters() const = 0;
  // Advances the network generation and wakes the data plane's waiters.
  virtual void reset_network() = 0;
};
using SharedDataPlaneSignals = std::shared_ptr<DataPlaneSignals>;

// A started data plane, not yet joined to a tunnel descriptor. Used on the
// connection's event loop only.
class DataPlane {
 public:
  // Runs the tunnel descriptor loop: true when the stop signal ended it,
  // false when the data plane failed. Either way the data plane and the
  // descriptor are closed by the time it ends.
  using DescriptorTask = boost::asio::awaitable<bool>;

  virtual ~DataPlane() = default;
  virtual SharedDataPlaneSignals signals() const = 0;
  // Takes over the descriptor and the data plane. Absent when the descriptor
  // cannot be set up; it is closed then.
  virtual std::optional<DescriptorTask> run_on_descriptor(int fd, kit::WatchReceiver<bool> stop) && = 0;
};

struct PreparedRuntime {
  std::unique_ptr<DataPlane> data_plane;
  SharedIdentitySlot identity;
};

using PreparationDeadline = std::chrono::steady_clock::time_point;

// Runs on the connection's event loop; cancelled by being dropped.
using Preparation = std::function<boost::asio::awaitable<Expected<PreparedRuntime, StartError>>(
    StartConfig config, PreparationDeadline deadline, contract::SharedSocketProtector protector)>;

}  // namespace qc::runtime

#pragma once
// One build of the data plane (a packet stack with its TCP listener and UDP
// socket), the state that outlives rebuilds, the four tasks of a build and the
// supervisor that rebuilds after a task ends.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/async_mutex.h"
#include "kit/channel.h"
#include "kit/notifier.h"
#include "kit/task_set.h"
#include "pktstack/stack.h"
#include "tun/admission.h"
#include "tun/diagnostics.h"
#include "tun/outbound.h"
#include "tun/signals.h"
#include "tun/tun_runtime_config.h"

namespace qc::tun {

using Packet = pktstack::Packet;

// Test seams: faults injected into a build's tasks and builds, the unit of
// the supervisor's back-off (one second in service) and how long a session is
// quiet before its slot may go to a new connection (kQuietBeforeEviction).
struct DataPlaneFaults {
  std::function<void(const std::string& task)> task_started;  // may throw
  std::function<bool()> fail_build;                           // true: the build fails
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);
  std::chrono::nanoseconds quiet_before_eviction = kQuietBeforeEviction;
};

// The packets read from the tunnel, taken by one build's ingress task at a time.
// The task takes them in batches; a batch not yet handed to the stack stays
// here (under `lock`), so a build replaced meanwhile leaves it to the next.
struct InboundQueue {
  explicit InboundQueue(kit::ChannelReceiver<Packet> receiver) : packets(std::move(receiver)) {}
  kit::AsyncMutex lock;
  kit::ChannelReceiver<Packet> packets;
  std::vector<Packet> taken;  // taken[next..] wait for the stack
  std::size_t next = 0;
};

// The failure flag with the wake-up of whoever ends the connection on it.
struct FailureFlag {
  std::atomic<bool> failed{false};
  kit::Notifier wake;
  void set() {
    failed.store(true, std::memory_order_release);
    wake.notify_one();
  }
  bool is_set() const noexcept { return failed.load(std::memory_order_acquire); }
};

struct DataPlaneShared {
  TunOutbound outbound;
  TunRuntimeConfig config;
  ShutdownReceiver shutdown;
  kit::ChannelSender<Packet> outbound_packets;
  std::shared_ptr<InboundQueue> inbound;
  std::shared_ptr<TunNetworkReset> network_reset;
  std::shared_ptr<FailureFlag> failure;
  std::shared_ptr<TcpAdmission> admission;
  std::shared_ptr<TunDiagnostics> diagnostics;
  std::shared_ptr<DataPlaneFaults> faults;
};

struct DataPlane {
  std::shared_ptr<pktstack::Stack> stack;
  pktstack::BoxFuture runner;
  pktstack::TcpListener listener;
  pktstack::UdpSocket udp;

  // A fresh packet stack sized by the configuration; EngineSetup on failure.
  static Expected<DataPlane, TunRuntimeError> build(const DataPlaneShared& shared);
};

// Spawns "packet ingress", "TCP stack", "TCP dispatch" and "UDP dispatch"
// into `tasks`. The stack writes its packets into the tunnel writer's queue.
void spawn_data_plane(DataPlane plane, const DataPlaneShared& shared, kit::TaskSet& tasks);

// The supervisor: keeps a build running, records why one ended, rebuilds with
// a growing back-off, and gives up (failure flag) at the sixth failure within
// 300 s or when a rebuild fails.
boost::asio::awaitable<void> supervise_data_plane(DataPlane first, DataPlaneShared shared);

}  // namespace qc::tun

#pragma once
// A running connection's registry entry and the process-wide registry.
// Internal to the registry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>

#include "kit/loop.h"
#include "kit/watch.h"
#include "registry/prepared_runtime.h"
#include "runtime/runtime_identity.h"
#include "runtime/start_error.h"

namespace qc::registry {

enum class Phase : std::uint8_t { starting = 0, running = 1, failed = 2, stopped = 3 };

// Shared by the start call, the connection thread and the entry.
class RuntimeStatus {
 public:
  struct Reading {
    Phase phase = Phase::starting;
    std::optional<runtime::StartError> error;
  };
  void set(Phase phase, std::optional<runtime::StartError> error) {
    std::lock_guard guard(lock_);
    reading_ = Reading{phase, error};
  }
  Reading read() const {
    std::lock_guard guard(lock_);
    return reading_;
  }

 private:
  mutable std::mutex lock_;
  Reading reading_;
};

struct RuntimeEntry {
  // The connection's event loop, no longer run once the thread has ended.
  // First member, so destroyed last: the pools, clients and data-plane
  // objects below were made on it and release their sockets and timers
  // through it.
  std::shared_ptr<boost::asio::io_context> loop_context;
  bool network_change_enabled = true;
  std::chrono::milliseconds network_change_settle{1000};
  kit::WatchSender<bool> stop{false};
  std::shared_ptr<RuntimeStatus> status;
  runtime::SharedIdentitySlot identity;
  std::shared_ptr<tun::TunDiagnostics> diagnostics;
  std::shared_ptr<tun::TunNetworkReset> network_reset;
  std::mutex thread_lock;
  std::thread thread;
  std::atomic<std::uint64_t> network_change_requests{0};
  std::atomic<std::uint64_t> network_changes_applied{0};
  kit::LoopHandle loop;
  // Present after a routed start.
  std::shared_ptr<update::RoutingControl> routing_control;
};
using SharedEntry = std::shared_ptr<RuntimeEntry>;

struct Registry {
  std::mutex lock;
  std::unordered_map<std::uint64_t, SharedEntry> entries;
};

Registry& registry();
SharedEntry find_entry(std::uint64_t handle);

}  // namespace qc::registry

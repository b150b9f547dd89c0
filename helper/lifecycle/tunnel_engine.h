#pragma once
// What the tunnel lifecycle needs of the engine bridge, the plan a start is
// prepared into, and the token through which a newer request cancels a live
// update that is blocked inside the engine (its outcome is UpdateOutcome).
// The daemon's one implementation is engine_bridge/quorcore_engine.h (behind
// the rule-pack keeper); tests use fakes.
//
// Every operation is called on the lifecycle's worker thread, one at a time;
// only UpdateCancellation::cancel is called from other threads.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/platform/tun_plan.h"
#include "helper/protocol/configuration.h"
#include "helper/protocol/update_outcome.h"

namespace qv::helper {

// The engine's three inputs, built from a configuration.
struct EngineInputs {
  std::string profile;
  std::string smart_pool;
  std::string options;  // compact JSON, keys in ascending byte order
};

// What a start needs, computed once from its configuration and handed to the
// start as it is: the engine's inputs and the engine's tunnel plan for them.
// `hold` keeps what the inputs name (a rule-pack copy) for as long as the plan
// lives; it may be empty.
struct StartPlan {
  EngineInputs inputs;
  platform::TunPlan tun;
  std::shared_ptr<const void> hold;
};

// Cancels one live update once. The handler (installed by the bridge once the
// engine's own cancellation id exists) runs outside the lock.
class UpdateCancellation {
 public:
  // Marks the token cancelled and runs the handler, once; any thread, any number of calls.
  void cancel() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      handler = std::move(handler_);
      handler_ = nullptr;
    }
    if (handler) handler();
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Installs the handler, or runs it at once (outside the lock) when the
  // token is already cancelled; answers true in that case.
  bool install_handler(std::function<void()> handler) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        handler_ = std::move(handler);
        return false;
      }
    }
    handler();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::function<void()> handler_;
};

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;

  // Checks a configuration (its reading's fault included), builds the
  // engine's inputs and has the engine plan them; throws DaemonError.
  // Nothing starts and a running connection is left alone.
  virtual StartPlan prepare(const ConfigurationReading& configuration) = 0;
  // Starts everything from the plan prepare() made of this configuration and
  // answers the engine status; throws DaemonError, and after a failure
  // nothing of the attempt keeps running.
  virtual nlohmann::json start(const Configuration& configuration, const StartPlan& plan) = 0;
  // Stops whatever runs and restores the network; never fails.
  virtual void stop() = 0;
  // The engine status; an empty object when nothing runs.
  virtual nlohmann::json status() = 0;
  // Throws DaemonError "代理模式未生效，已保留原模式" when not applied.
  virtual void set_route_mode(const std::string& mode) = 0;
  // Applies a configuration to the running connection; a failed check is the
  // outcome "invalid_configuration" with the check's text.
  virtual UpdateOutcome update_connection(const ConfigurationReading& configuration,
                                          UpdateCancellation& cancellation) = 0;
};

}  // namespace qv::helper

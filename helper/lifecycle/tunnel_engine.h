#pragma once
// What the tunnel lifecycle needs of the engine bridge, and the two small
// types of a live update: its outcome and the token through which a newer
// request cancels an update that is blocked inside the engine. The daemon's
// one implementation is engine_bridge/quorcore_engine.h; tests use fakes.
//
// Every operation is called on the lifecycle's worker thread, one at a time;
// only UpdateCancellation::cancel is called from other threads.

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::helper {

// The engine's three inputs, built from a configuration.
struct EngineInputs {
  std::string profile;
  std::string smart_pool;
  std::string options;  // compact JSON, keys in ascending byte order
};

// The outcome of a live update; never an error.
struct ConnectionUpdate {
  bool ok = false;
  std::string code;     // "" when applied
  std::string message;  // "" when applied
  // Of an applied update: "activeCandidateId", "exitCountryCode" and, when the
  // engine reported one, "generation".
  nlohmann::json identity = nlohmann::json::object();

  static ConnectionUpdate applied(nlohmann::json identity = nlohmann::json::object()) {
    return {true, "", "", std::move(identity)};
  }
  static ConnectionUpdate failed(std::string code, std::string message) {
    return {false, std::move(code), std::move(message), nlohmann::json::object()};
  }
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

  // Checks a configuration and builds the engine's inputs; throws DaemonError.
  virtual EngineInputs input(const nlohmann::json& configuration) = 0;
  // Asks the engine for the plan of those inputs and checks it; throws
  // DaemonError. The lifecycle uses it only as a check before a start.
  virtual void check_plan(const EngineInputs& inputs) = 0;
  // Starts everything and answers the engine status; throws DaemonError, and
  // after a failure nothing of the attempt keeps running.
  virtual nlohmann::json start(const nlohmann::json& configuration) = 0;
  // Stops whatever runs and restores the network; never fails.
  virtual void stop() = 0;
  // The engine status; an empty object when nothing runs.
  virtual nlohmann::json status() = 0;
  // Throws DaemonError "代理模式未生效，已保留原模式" when not applied.
  virtual void set_route_mode(const std::string& mode) = 0;
  virtual ConnectionUpdate update_connection(const nlohmann::json& configuration,
                                             UpdateCancellation& cancellation) = 0;
};

}  // namespace qv::helper

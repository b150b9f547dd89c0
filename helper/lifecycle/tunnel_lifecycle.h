#pragma once
// The daemon's single owner of the tunnel. Requests (start, stop, status,
// route mode, live update) return at once and run their engine calls one at a
// time, in arrival order, on one worker thread. Every start and stop advances
// an epoch; a work item whose epoch is no longer current never publishes, so
// the published state always belongs to the newest start or stop. A newer
// update cancels an older one through its token; starts and stops cancel the
// active update too.
//
// The state is one TunnelState, changed only through store(); a start's
// configuration is read once (by the caller) and planned once (prepare), and
// that plan is what the engine starts from.
//
// Completions run on the worker thread, except the immediate answers of
// refresh, which run on the caller's thread. Each completion is called exactly
// once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/errors/daemon_error.h"
#include "helper/lifecycle/serial_queue.h"
#include "helper/lifecycle/tunnel_engine.h"
#include "helper/protocol/configuration.h"
#include "helper/protocol/tunnel_state.h"

namespace qv::helper {

class TunnelLifecycle {
 public:
  using ErrorCompletion = std::function<void(std::optional<DaemonError>)>;
  using StopCompletion = std::function<void()>;
  using StateCompletion = std::function<void(nlohmann::json)>;
  using UpdateCompletion = std::function<void(UpdateOutcome)>;

  explicit TunnelLifecycle(std::unique_ptr<TunnelEngine> engine);
  // Runs the work still queued, then joins the worker.
  ~TunnelLifecycle();
  TunnelLifecycle(const TunnelLifecycle&) = delete;
  TunnelLifecycle& operator=(const TunnelLifecycle&) = delete;

  // Starts the connection, replacing any running one.
  void start(ConfigurationReading configuration, ErrorCompletion completion);
  // Stops any connection and restores the network.
  void stop(StopCompletion completion);
  // The client that owned the tunnel went away. A connection that runs or is
  // on its way stops as stop() stops it; when nothing runs (stopped, or a
  // start that failed) nothing is wanted any more and the state reads
  // "stopped" at once: other clients never see a stopping phase for a tunnel
  // that does not exist. Returns at once; nothing to complete.
  void owner_left();
  // Answers the state, merging the engine's fresh status while connected and no update runs.
  void refresh(StateCompletion completion);
  // Changes the routing mode of the running connection (the request's text;
  // the engine refuses anything but "rule" and "global").
  void set_route_mode(std::string mode, ErrorCompletion completion);
  // Applies a new configuration to the running connection without a restart.
  void update_connection(ConfigurationReading configuration, UpdateCompletion completion);

  // The published state as it travels (a copy).
  nlohmann::json state() const;

  // The initial state: stopped.
  static nlohmann::json stopped_state();

 private:
  // Under mutex_: a connection is wanted and `epoch` is the newest start's or stop's.
  bool current(std::uint64_t epoch) const;
  // The one place the state changes; under mutex_.
  void store(TunnelState next);
  // Stores `next` when `epoch` is still the newest start's or stop's.
  void publish(TunnelState next, std::uint64_t epoch);
  TunnelState copy_of_state() const;
  nlohmann::json engine_status();

  void run_start(const ConfigurationReading& configuration, std::uint64_t epoch, const ErrorCompletion& completion);
  UpdateOutcome run_update(const ConfigurationReading& configuration, std::uint64_t epoch,
                           UpdateCancellation& token);

  std::unique_ptr<TunnelEngine> engine_;

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  bool desired_ = false;
  std::shared_ptr<UpdateCancellation> active_update_;
  TunnelState state_;

  // The running connection's configuration; touched only on the worker thread.
  std::optional<Configuration> configuration_;

  // Last member: destroyed (drained and joined) before everything above.
  SerialQueue queue_;
};

// An update's identity laid over the engine status, unless the status already
// reports an equal or newer generation.
nlohmann::json newest(nlohmann::json status, const nlohmann::json& identity);

}  // namespace qv::helper

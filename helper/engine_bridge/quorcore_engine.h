#pragma once
// The daemon's engine bridge: turns a configuration into the engine's inputs
// (with the chosen rule pack) and asks the engine for its plan (prepare);
// from that plan has the platform build the TUN device and the packet-flow
// bridge, starts the engine on that descriptor with a socket binder as its
// protection context, checks the exit (start); and afterwards answers status,
// route-mode, live-update and stop requests.
// One per daemon process; it runs at most one engine connection. Every call
// comes from the lifecycle's worker thread.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/engine_bridge/engine_inputs.h"
#include "helper/engine_bridge/quorcore_runtime.h"
#include "helper/lifecycle/tunnel_engine.h"
#include "helper/platform/network_platform.h"
#include "helper/platform/socket_binder.h"

namespace qv::helper {

struct QuorCoreEngineSettings {
  platform::NetworkPlatform* platform = nullptr;      // outlives the engine
  platform::SocketBinderFactory make_binder;          // one binder per start attempt
  RulePackageChooser rule_package;                    // chooses "rulePackagePath"
  std::chrono::duration<double> binder_wait = std::chrono::seconds(20);
  // Where the interfaces' 64-bit counters live (tests point it elsewhere).
  std::string sys_class_net = "/sys/class/net";
};

class QuorCoreEngine : public TunnelEngine {
 public:
  explicit QuorCoreEngine(QuorCoreEngineSettings settings);
  ~QuorCoreEngine() override;

  StartPlan prepare(const ConfigurationReading& configuration) override;
  nlohmann::json start(const Configuration& configuration, const StartPlan& plan) override;
  void stop() override;
  nlohmann::json status() override;
  void set_route_mode(const std::string& mode) override;
  UpdateOutcome update_connection(const ConfigurationReading& configuration,
                                  UpdateCancellation& cancellation) override;

  // "QuorCore <build>".
  static std::string core_version();

 private:
  QuorCoreEngineSettings settings_;
  std::unique_ptr<QuorCoreRuntime> runtime_;
  std::string interface_address_;
};

}  // namespace qv::helper

#pragma once
// Keeps the root-owned copies of user rule packs down to the one the running
// engine uses. It sits between the lifecycle and the engine bridge: after a
// check, a start, a live update or a stop it removes every copy except the
// pack of the connection that runs, so a pack that failed (its hash, the
// engine's own checks, or the start) leaves nothing behind, and a pack that
// was replaced goes once its successor runs.
//
// Every call comes from the lifecycle's worker thread, like the engine's.

#include <memory>
#include <string>

#include "helper/lifecycle/tunnel_engine.h"
#include "helper/rules/rule_store.h"

namespace qv::helper {

class RulePackKeeper final : public TunnelEngine {
 public:
  // `store` is the one the engine's rule-pack chooser selects through.
  RulePackKeeper(std::unique_ptr<TunnelEngine> engine, rules::RuleStore store);

  EngineInputs input(const nlohmann::json& configuration) override;
  void check_plan(const EngineInputs& inputs) override;
  nlohmann::json start(const nlohmann::json& configuration) override;
  void stop() override;
  nlohmann::json status() override;
  void set_route_mode(const std::string& mode) override;
  ConnectionUpdate update_connection(const nlohmann::json& configuration,
                                     UpdateCancellation& cancellation) override;

 private:
  void settle() const { store_.keep_only(in_use_); }

  std::unique_ptr<TunnelEngine> engine_;
  rules::RuleStore store_;
  // The copy the running connection loaded; "" when none runs or it uses the installed pack.
  std::string in_use_;
};

}  // namespace qv::helper

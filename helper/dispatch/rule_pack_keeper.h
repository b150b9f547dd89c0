#pragma once
// Keeps the root-owned copies of user rule packs down to the one the running
// engine uses and the one a prepared start is about to load. It sits between
// the lifecycle and the engine bridge: after a failed check, a start, a live
// update, a stop, and when a prepared plan is dropped, it removes every other
// copy, so a pack that failed (its hash, the engine's own checks, or the
// start) leaves nothing behind, and a pack that was replaced goes once its
// successor runs.
//
// Every call comes from the lifecycle's worker thread, like the engine's; a
// plan from prepare() is dropped there too, and never outlives the keeper.

#include <memory>
#include <string>

#include "helper/lifecycle/tunnel_engine.h"
#include "helper/rules/rule_store.h"

namespace qv::helper {

class RulePackKeeper final : public TunnelEngine {
 public:
  // `store` is the one the engine's rule-pack chooser selects through.
  RulePackKeeper(std::unique_ptr<TunnelEngine> engine, rules::RuleStore store);

  StartPlan prepare(const ConfigurationReading& configuration) override;
  nlohmann::json start(const Configuration& configuration, const StartPlan& plan) override;
  void stop() override;
  nlohmann::json status() override;
  void set_route_mode(const std::string& mode) override;
  UpdateOutcome update_connection(const ConfigurationReading& configuration,
                                  UpdateCancellation& cancellation) override;

 private:
  void settle() const { store_.keep_only(in_use_, prepared_); }

  std::unique_ptr<TunnelEngine> engine_;
  rules::RuleStore store_;
  // The copy the running connection loaded; "" when none runs or it uses the installed pack.
  std::string in_use_;
  // The copy the living prepared plan names; "" when there is none.
  std::string prepared_;
};

}  // namespace qv::helper

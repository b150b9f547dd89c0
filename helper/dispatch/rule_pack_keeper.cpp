#include "helper/dispatch/rule_pack_keeper.h"

#include <utility>

namespace qv::helper {

using nlohmann::json;

RulePackKeeper::RulePackKeeper(std::unique_ptr<TunnelEngine> engine, rules::RuleStore store)
    : engine_(std::move(engine)), store_(std::move(store)) {
  // Copies a previous daemon process left behind belong to no connection.
  settle();
}

StartPlan RulePackKeeper::prepare(const ConfigurationReading& configuration) {
  StartPlan plan;
  try {
    plan = engine_->prepare(configuration);
  } catch (...) {
    settle();
    throw;
  }
  // The copy stays while the plan lives: the start loads exactly what was checked.
  prepared_ = store_.last_copy();
  auto inner = std::move(plan.hold);
  plan.hold = std::shared_ptr<const void>(nullptr, [this, inner = std::move(inner)](const void*) {
    prepared_.clear();
    settle();
  });
  return plan;
}

json RulePackKeeper::start(const Configuration& configuration, const StartPlan& plan) {
  // A started plan's copy is the running connection's, or nobody's once the start failed.
  const std::string loaded = std::exchange(prepared_, std::string());
  json status;
  try {
    status = engine_->start(configuration, plan);
  } catch (...) {
    settle();
    throw;
  }
  in_use_ = loaded;
  settle();
  return status;
}

void RulePackKeeper::stop() {
  engine_->stop();
  in_use_.clear();
  settle();
}

json RulePackKeeper::status() { return engine_->status(); }

void RulePackKeeper::set_route_mode(const std::string& mode) { engine_->set_route_mode(mode); }

UpdateOutcome RulePackKeeper::update_connection(const ConfigurationReading& configuration,
                                                UpdateCancellation& cancellation) {
  UpdateOutcome update = engine_->update_connection(configuration, cancellation);
  if (update.ok) in_use_ = store_.last_copy();
  settle();
  return update;
}

}  // namespace qv::helper

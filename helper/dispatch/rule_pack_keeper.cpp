#include "helper/dispatch/rule_pack_keeper.h"

namespace qv::helper {

using nlohmann::json;

RulePackKeeper::RulePackKeeper(std::unique_ptr<TunnelEngine> engine, rules::RuleStore store)
    : engine_(std::move(engine)), store_(std::move(store)) {
  // Copies a previous daemon process left behind belong to no connection.
  settle();
}

EngineInputs RulePackKeeper::input(const json& configuration) {
  // A successful input's copy stays for the check or the start that follows.
  try {
    return engine_->input(configuration);
  } catch (...) {
    settle();
    throw;
  }
}

void RulePackKeeper::check_plan(const EngineInputs& inputs) {
  try {
    engine_->check_plan(inputs);
  } catch (...) {
    settle();
    throw;
  }
  // Only a check: the start selects (and copies) again.
  settle();
}

json RulePackKeeper::start(const json& configuration) {
  json status;
  try {
    status = engine_->start(configuration);
  } catch (...) {
    settle();
    throw;
  }
  in_use_ = store_.last_copy();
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

ConnectionUpdate RulePackKeeper::update_connection(const json& configuration, UpdateCancellation& cancellation) {
  ConnectionUpdate update = engine_->update_connection(configuration, cancellation);
  if (update.ok) in_use_ = store_.last_copy();
  settle();
  return update;
}

}  // namespace qv::helper

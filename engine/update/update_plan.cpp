/*
 * Matches each planned pool with the first live pool of the same tag. An equal fingerprint gives a
 * reuse step pointing at the live index; anything else gives a verify step, and the tag is marked
 * replaced when it was live. Steps keep the planned order.
 */
#include "update/update_plan.h"

#include <algorithm>

namespace qc::update {

UpdatePlan plan_update(const std::vector<PoolKey>& planned, const std::vector<PoolKey>& live) {
  UpdatePlan plan;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto& pool = planned[i];
    const auto found = std::find_if(live.begin(), live.end(),
                                    [&](const PoolKey& l) { return l.tag == pool.tag; });
    if (found != live.end() && found->fingerprint == pool.fingerprint) {
      plan.steps.push_back({true, static_cast<std::size_t>(found - live.begin()), 0, pool.tag});
      continue;
    }
    if (found != live.end()) plan.replaced.insert(pool.tag);
    plan.steps.push_back({false, 0, i, pool.tag});
    plan.to_verify.push_back(i);
  }
  for (const auto& l : live) {
    const bool named = std::any_of(plan.steps.begin(), plan.steps.end(),
                                   [&](const UpdatePlan::Step& s) { return s.tag == l.tag; });
    // A live tag that no step names is removed, so a changed tag counts as removed plus new.
    if (!named) plan.removed.push_back(l.tag);
  }
  return plan;
}

}  // namespace qc::update

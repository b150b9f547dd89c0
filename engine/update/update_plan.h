#pragma once
// Compares the new pools with the live ones: reuse what is unchanged, verify
// what is new or changed, and name what disappeared.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "update/fingerprints.h"

namespace qc::update {

struct PoolKey {
  std::string tag;
  PoolFingerprint fingerprint;
};

struct UpdatePlan {
  struct Step {
    bool reuse = false;
    std::size_t live_index = 0;   // reuse: the live pool carried over
    std::size_t planned_index = 0;  // verify: the planned pool to verify
    std::string tag;
  };
  std::vector<Step> steps;             // in the new configuration's order
  std::vector<std::string> removed;    // live order
  std::set<std::string> replaced;      // same tag, different fingerprint
  std::vector<std::size_t> to_verify;  // planned indices, in step order
};

UpdatePlan plan_update(const std::vector<PoolKey>& planned, const std::vector<PoolKey>& live);

}  // namespace qc::update

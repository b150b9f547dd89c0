/*
 * Reports the active candidate, preferring the live pool members over the stored candidate.
 */
#include "runtime/runtime_identity.h"

namespace qc::runtime {

std::optional<CandidateIdentity> RuntimeIdentity::active() const {
  if (members) return members->snapshot().active;
  return candidate;
}

}  // namespace qc::runtime

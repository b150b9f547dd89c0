/*
 * Keeps a bounded map from connection 4-tuples to expiry times and judges each inbound TCP segment
 * against it.
 */
#include "pktstack/orphan_table.h"

namespace qc::pktstack {

void OrphanTable::remember(const netstack::FourTuple& tuple, Clock::time_point now) {
  // Eviction runs only for a new tuple at capacity: expired entries go first, and if none had
  // expired, a linear scan drops the one expiring soonest.
  if (entries_.size() >= kCapacity && !entries_.count(tuple)) {
    std::erase_if(entries_, [now](const auto& e) { return e.second <= now; });
    if (entries_.size() >= kCapacity) {
      auto first = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second < first->second) first = it;
      entries_.erase(first);
    }
  }
  entries_[tuple] = now + kLifetime;
}

OrphanTable::Verdict OrphanTable::check(const netstack::FourTuple& tuple, bool syn, bool fin, bool rst,
                                        bool has_payload, Clock::time_point now, bool* payload_after_response) {
  *payload_after_response = false;
  if (entries_.empty()) return Verdict::NotOrphan;  // the common case costs no hashing
  auto it = entries_.find(tuple);
  if (it == entries_.end()) return Verdict::NotOrphan;
  // An expired entry is removed when met, and its segment goes on to the stack.
  if (it->second <= now) {
    entries_.erase(it);
    return Verdict::Continue;
  }
  // Any segment beyond a bare ACK ends the orphan state. A reset is swallowed, data without SYN is
  // flagged as payload after the response, and the rest go on.
  if (fin || syn || rst || has_payload) {
    entries_.erase(it);
    if (rst) return Verdict::Swallow;
    if (!syn && has_payload) *payload_after_response = true;
    return Verdict::Continue;
  }
  return Verdict::Swallow;  // a bare acknowledgement
}

}  // namespace qc::pktstack

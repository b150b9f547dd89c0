#pragma once
// 4-tuples of connections removed without a reset after their response (FIN-WAIT-2 with
// nothing unread), remembered for 60 s so the peer's late acknowledgements are swallowed.
// Owned by the TCP runner and used on its thread only.

#include <chrono>
#include <unordered_map>

#include "netstack/address.h"

namespace qc::pktstack {

class OrphanTable {
 public:
  static constexpr size_t kCapacity = 4096;
  static constexpr std::chrono::seconds kLifetime{60};
  using Clock = std::chrono::steady_clock;

  // Inserts or refreshes; at capacity purges expired entries, else evicts the entry
  // that expires first.
  void remember(const netstack::FourTuple& tuple, Clock::time_point now);

  enum class Verdict { NotOrphan, Swallow, Continue };
  // The check for one inbound segment (see the packet half of the runner).
  Verdict check(const netstack::FourTuple& tuple, bool syn, bool fin, bool rst, bool has_payload,
                Clock::time_point now, bool* payload_after_response);
  size_t size() const { return entries_.size(); }
  bool contains(const netstack::FourTuple& t) const { return entries_.count(t) != 0; }

 private:
  std::unordered_map<netstack::FourTuple, Clock::time_point, netstack::FourTupleHash> entries_;
};

}  // namespace qc::pktstack

#pragma once
// What a running connection currently is: its pools with their members, its
// candidate, its policy router. Written by the runtime preparation, read by
// the status document, route-mode changes and network changes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "policy/policy_router.h"

namespace qc::runtime {

struct CandidateIdentity {
  std::string candidate_id;
  std::string egress_id;
  std::optional<std::string> exit_country_code;

  friend bool operator==(const CandidateIdentity&, const CandidateIdentity&) = default;
};

// A pool's reselection state as the status document shows it. Times are on
// the pool's own millisecond clock.
struct ReselectReading {
  struct Switch {
    std::uint64_t at_ms = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::uint8_t scope = 4;  // 0 off, 1 egress, 2 country, 3 any, 4 no monitor
  std::uint32_t switches = 0;
  std::optional<Switch> last_switch;
  std::optional<std::string> last_probe;
  std::optional<std::uint64_t> last_probe_ms;
  std::uint64_t now_ms = 0;
};

struct MembersSnapshot {
  std::optional<CandidateIdentity> active;
  std::vector<CandidateIdentity> members;
};

// A pool's members together with the outbound pool behind them, as far as the
// registry reaches them. Safe from any thread.
class PoolMembersView {
 public:
  virtual ~PoolMembersView() = default;
  // The member at the pool's active index (absent when beyond the list) and
  // a copy of every member.
  virtual MembersSnapshot snapshot() const = 0;
  virtual ReselectReading reselect_reading() const = 0;
  // Identifies the outbound pool, so a pool reached twice is told once.
  virtual const void* pool_key() const noexcept = 0;
  // A new network epoch for the pool.
  virtual void network_changed() = 0;
  // Closes the pool's sessions that belong to the old network path.
  virtual void close_sessions_for_network_change() = 0;
};
using SharedMembers = std::shared_ptr<PoolMembersView>;

struct PoolIdentity {
  std::string tag;
  SharedMembers members;
  bool is_default = false;
};

struct RuntimeIdentity {
  std::vector<PoolIdentity> pools;
  std::optional<CandidateIdentity> candidate;
  std::optional<std::string> main_exit_country_code;
  policy::SharedPolicyRouter policy_router;
  SharedMembers members;
  std::uint64_t generation = 0;

  // The members' active member when there are members, else the candidate.
  std::optional<CandidateIdentity> active() const;
};

// The connection's identity under its lock; readers work on copies.
class IdentitySlot {
 public:
  explicit IdentitySlot(RuntimeIdentity identity) : identity_(std::move(identity)) {}
  RuntimeIdentity copy() const {
    std::lock_guard guard(lock_);
    return identity_;
  }
  void replace(RuntimeIdentity identity) {
    std::lock_guard guard(lock_);
    identity_ = std::move(identity);
  }

 private:
  mutable std::mutex lock_;
  RuntimeIdentity identity_;
};
using SharedIdentitySlot = std::shared_ptr<IdentitySlot>;

}  // namespace qc::runtime

#pragma once
// What a routed connection keeps so that it can be updated in place: the
// settings it was built with, its routed tunnel, its loop, its identity slot
// and, under one lock, the installed pools and rule package with the update
// sequence, generation and current ticket.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "contract/socket_protector.h"
#include "dns/dns_engine.h"
#include "kit/loop.h"
#include "policy/policy_router.h"
#include "rulepack/package_loading.h"
#include "runtime/runtime_identity.h"
#include "tun/outbound.h"
#include "tun/routed.h"
#include "update/fingerprints.h"
#include "update/update_ticket.h"

namespace qc::prepare {
class PoolMembers;
}

namespace qc::update {

// One installed pool. Copies share the outbound and the members.
struct LivePool {
  tun::TunOutbound outbound;  // the pool variant, sharing the pool
  std::string tag;
  std::vector<std::string> rule_sets;
  PoolFingerprint fingerprint;
  std::shared_ptr<prepare::PoolMembers> members;
  bool main = false;
};

// The installed rule package. Copies share the pack.
struct LivePackage {
  policy::SharedRulePack pack;
  dns::ResolverList resolvers;
  rulepack::RulePackageIdentity identity;
};

// Everything under the routing control's lock.
struct UpdateGate {
  std::vector<LivePool> pools;  // in the routing configuration's order
  LivePackage package;
  TicketBook tickets;           // the update sequence and the current ticket
  std::uint64_t generation = 0;  // one more per installed update
};

class RoutingControl;
using SharedRoutingControl = std::shared_ptr<RoutingControl>;

class RoutingControl {
 public:
  struct Parts {
    SharedSettings settings;
    std::shared_ptr<tun::RoutedTun> routed;
    // The connection's event loop: the handle tells whether it still runs,
    // the executor is used only by work running on that loop.
    kit::LoopHandle loop;
    boost::asio::any_io_executor executor;
    runtime::SharedIdentitySlot identity;
    contract::SharedSocketProtector protector;  // may be empty
    bool require_socket_protection = false;
    std::vector<LivePool> pools;
    LivePackage package;
  };

  // Made once by a routed start, on the connection's event loop; sequence and
  // generation start at 0 and no ticket is current.
  static SharedRoutingControl create(Parts parts);
  explicit RoutingControl(Parts parts);

  const SharedSettings& settings() const noexcept { return settings_; }
  const std::shared_ptr<tun::RoutedTun>& routed() const noexcept { return routed_; }
  const kit::LoopHandle& loop() const noexcept { return loop_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  const runtime::SharedIdentitySlot& identity() const noexcept { return identity_; }
  const contract::SharedSocketProtector& protector() const noexcept { return protector_; }
  bool require_socket_protection() const noexcept { return require_socket_protection_; }

  struct Begun {
    std::uint64_t sequence = 0;
    std::vector<LivePool> pools;
  };
  // Supersedes the current ticket, makes this one current, answers the new
  // sequence with a copy of the live pools.
  Begun begin(const SharedTicket& ticket);
  // Clears the current ticket only when it is this very one.
  void finish(const SharedTicket& ticket);
  // A copy of the live package (the pack shared).
  LivePackage package() const;
  std::vector<LivePool> pools() const;
  std::uint64_t generation() const;

  // Runs `work(gate)` under the control's lock. The install and the caller's
  // last look at the job's result go through here.
  template <class F>
  auto with_gate(F&& work) {
    std::lock_guard guard(lock_);
    return std::forward<F>(work)(gate_);
  }

 private:
  const SharedSettings settings_;
  const std::shared_ptr<tun::RoutedTun> routed_;
  const kit::LoopHandle loop_;
  const boost::asio::any_io_executor executor_;
  const runtime::SharedIdentitySlot identity_;
  const contract::SharedSocketProtector protector_;
  const bool require_socket_protection_;
  mutable std::mutex lock_;
  UpdateGate gate_;
};

}  // namespace qc::update

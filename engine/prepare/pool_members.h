#pragma once
// A pool's members: one identity per candidate of its outbound pool, index
// for index; the follow task that lets late candidates join; and the slot of
// the pool's reselection monitor.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "prepare/abortable_task.h"
#include "prepare/candidate_preparation.h"
#include "reselect/reselect_engine.h"
#include "reselect/reselect_monitor.h"
#include "runtime/candidate_race.h"
#include "runtime/runtime_identity.h"
#include "runtime/start_config.h"
#include "tun/outbound.h"
#include "tun/pool.h"

namespace qc::prepare {

using reselect::WatchSpec;
using reselect::reselect_watch_spec;

// Candidate preparations still running after a race.
using PendingPreparations = std::unique_ptr<runtime::PreparationSet<CandidateResult>>;

// One measurement through a candidate: the time the egress check took, or
// nothing when it failed (the country is not compared).
using Prober = std::function<boost::asio::awaitable<std::optional<std::chrono::nanoseconds>>(tun::TunOutbound)>;

// VLESS and Hysteria 2 candidates run the egress check; anything else fails.
Prober reselect_prober(runtime::VerificationConfig verification);

class PoolMembers : public runtime::PoolMembersView, public std::enable_shared_from_this<PoolMembers> {
 public:
  // One member (the pool's first candidate), no watch, no follow task, open.
  static std::shared_ptr<PoolMembers> create(std::shared_ptr<tun::TunOutboundPool> pool,
                                             runtime::CandidateIdentity first);
  ~PoolMembers() override;

  // Adds the outbound to the pool and the identity to the members when open
  // and the pool accepts it; false otherwise (the outbound is dropped).
  static bool join(const std::shared_ptr<PoolMembers>& members, tun::TunOutbound outbound,
                   runtime::CandidateIdentity identity);

  // Collects `pending` in the background on the current loop until the
  // deadline; each success joins. Call on the loop that runs the preparations.
  static void follow(const std::shared_ptr<PoolMembers>& members, PendingPreparations pending,
                     std::chrono::steady_clock::time_point deadline,
                     const boost::asio::any_io_executor& executor);

  // Starts, keeps (equal spec), replaces or stops the pool's monitor. Without
  // a spec the pool's reselection scope reads 4 (no monitor).
  static void watch(const std::shared_ptr<PoolMembers>& members, std::optional<WatchSpec> spec,
                    const boost::asio::any_io_executor& loop);

  // No member joins afterwards; the follow task and the monitor are aborted.
  void close();
  bool is_open() const;

  const std::shared_ptr<tun::TunOutboundPool>& pool() const noexcept { return pool_; }
  std::optional<WatchSpec> watched_spec() const;
  // Monitors started so far (a kept monitor is not counted again).
  std::uint64_t monitors_started() const;
  // Each member's egress id and exit country, in order.
  std::vector<reselect::CandidateMeta> metas() const;

  // PoolMembersView
  runtime::MembersSnapshot snapshot() const override;
  runtime::ReselectReading reselect_reading() const override;
  const void* pool_key() const noexcept override { return pool_.get(); }
  void network_changed() override;
  void close_sessions_for_network_change() override;

  explicit PoolMembers(std::shared_ptr<tun::TunOutboundPool> pool, runtime::CandidateIdentity first);

 private:
  struct Watch {
    WatchSpec spec;
    AbortHandle monitor;
  };
  std::shared_ptr<tun::TunOutboundPool> pool_;
  mutable std::mutex lock_;
  std::vector<runtime::CandidateIdentity> members_;
  std::optional<Watch> watch_;
  std::optional<AbortHandle> follow_;
  bool open_ = true;
  std::uint64_t monitors_started_ = 0;
};
using SharedPoolMembers = std::shared_ptr<PoolMembers>;

// One candidate of a probe round: `probeSamples` measurements in a row, each
// bounded by `probeTimeoutMs`.
boost::asio::awaitable<reselect::ProbeOutcome> probe_pool_candidate(std::shared_ptr<tun::TunOutboundPool> pool,
                                                                    Prober prober, std::uint64_t index,
                                                                    reselect::ReselectParameters params);

}  // namespace qc::prepare

/*
 * Keeps the list of candidates that make up one outbound pool, together with the background tasks
 * that grow and watch it. members_ follows the pool's entries in order, starting with the race
 * winner. follow_task appends each later successful preparation through join until the deadline.
 * watch starts a reselect monitor that probes candidates by index and may switch the pool's active
 * entry. lock_ guards the list, the open flag and both task handles, and close stops both tasks
 * and turns any later join, follow or watch into a no-op.
 */
#include "prepare/pool_members.h"

#include <boost/asio/use_awaitable.hpp>

#include "kit/time_limit.h"
#include "outbounds/proxy_outbound.h"
#include "reselect/candidate_probe.h"

namespace qc::prepare {
namespace {

// The outbound pool as the reselection monitor drives it.
class MonitoredPool {
 public:
  explicit MonitoredPool(std::shared_ptr<tun::TunOutboundPool> pool) : pool_(std::move(pool)) {}
  std::uint64_t now_ms() const { return pool_->now_ms(); }
  std::uint32_t network() const { return pool_->network(); }
  std::uint64_t active_index() const { return pool_->active_index(); }
  std::vector<tun::SetupSample> samples_since(std::uint64_t ms) const { return pool_->samples_since(ms); }
  // Completes at the next recorded setup sample, so the monitor waits without polling.
  boost::asio::awaitable<void> next_sample() {
    co_await pool_->samples().recorded().async_notified(boost::asio::use_awaitable);
  }
  // Subscribes afresh on each call and completes once the connections' state reports true.
  boost::asio::awaitable<void> interrupted() {
    auto receiver = pool_->connections()->subscribe();
    co_await receiver.wait_until([](bool interrupted) { return interrupted; });
  }
  // Passes the caller's generation and both indices through; the pool decides whether the switch
  // applies.
  bool switch_active(std::uint32_t generation, std::uint64_t from, std::uint64_t to) {
    return pool_->switch_active(generation, from, to);
  }
  template <class Change>
  void update_reselect_status(Change change) {
    pool_->update_reselect_status([&](tun::ReselectStatus& status) { change(status); });
  }

 private:
  std::shared_ptr<tun::TunOutboundPool> pool_;
};

// Probes the pool's candidates by index for the monitor.
struct PoolProber {
  std::shared_ptr<const tun::TunOutboundPool> pool;
  Prober prober;
  reselect::ReselectParameters parameters;
  // Const is cast away only to match probe_pool_candidate, which turns the pointer back to const
  // before probing.
  boost::asio::awaitable<reselect::ProbeOutcome> probe(std::uint64_t index) {
    return probe_pool_candidate(std::const_pointer_cast<tun::TunOutboundPool>(pool), prober, index, parameters);
  }
};

// Collects the preparations still running after a race; each success joins.
boost::asio::awaitable<void> follow_task(std::weak_ptr<PoolMembers> weak, PendingPreparations pending,
                                         std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Remaining time is clamped at zero, so a passed deadline gives with_timeout zero instead of a
    // negative duration.
    const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                         std::chrono::nanoseconds(0));
    auto next = co_await kit::with_timeout(left, pending->next());
    if (!next || !*next) co_return;  // the deadline passed, or nothing is left
    auto& finished = **next;
    // A failed or empty preparation is skipped; only successes join.
    if (!finished || !finished->has_value()) continue;
    CandidateResult prepared = std::move(*finished).value();
    // Locked only after a success, so the task never keeps the members alive while it waits. Once
    // they are gone, it stops.
    auto members = weak.lock();
    if (!members) co_return;
    runtime::CandidateIdentity identity{std::move(prepared.candidate.candidate_id),
                                        std::move(prepared.candidate.egress_id), std::move(prepared.exit_country)};
    // join fails once the members are closed or the pool refuses the push, and the remaining
    // preparations are then abandoned.
    if (!PoolMembers::join(members, std::move(prepared.outbound), std::move(identity))) co_return;
  }
}

}  // namespace

Prober reselect_prober(runtime::VerificationConfig verification) {
  // The probe's result is how long verify_egress took, opening the stream included. A failed
  // check, or an outbound without a proxy client, gives no time.
  return [verification = std::move(verification)](
             tun::TunOutbound outbound) -> boost::asio::awaitable<std::optional<std::chrono::nanoseconds>> {
    const auto start = std::chrono::steady_clock::now();
    Expected<std::string, runtime::StartError> country = unexpected(runtime::StartError::connection_failed);
    if (auto proxy = outbounds::proxy_of(outbound)) country = co_await proxy->verify_egress(verification);
    if (!country) co_return std::nullopt;
    co_return std::chrono::steady_clock::now() - start;
  };
}

boost::asio::awaitable<reselect::ProbeOutcome> probe_pool_candidate(std::shared_ptr<tun::TunOutboundPool> pool,
                                                                    Prober prober, std::uint64_t index,
                                                                    reselect::ReselectParameters params) {
  std::shared_ptr<const tun::TunOutboundPool> shared = std::move(pool);
  co_return co_await reselect::probe_candidate(std::move(shared), std::move(prober), index, std::move(params));
}

PoolMembers::PoolMembers(std::shared_ptr<tun::TunOutboundPool> pool, runtime::CandidateIdentity first)
    : pool_(std::move(pool)) {
  members_.push_back(std::move(first));
}

std::shared_ptr<PoolMembers> PoolMembers::create(std::shared_ptr<tun::TunOutboundPool> pool,
                                                 runtime::CandidateIdentity first) {
  return std::make_shared<PoolMembers>(std::move(pool), std::move(first));
}

// Stops both tasks so that neither outlives the members. follow_task and the monitor's metas
// callback hold only weak pointers to them.
PoolMembers::~PoolMembers() {
  if (follow_) follow_->abort();
  if (watch_) watch_->monitor.abort();
}

bool PoolMembers::join(const std::shared_ptr<PoolMembers>& members, tun::TunOutbound outbound,
                       runtime::CandidateIdentity identity) {
  std::lock_guard guard(members->lock_);
  // The push and the append happen under one lock, so the list and the pool's entries stay in the
  // same order. A refused push adds no member.
  if (!members->open_) return false;
  if (!members->pool_->push(std::move(outbound))) return false;
  members->members_.push_back(std::move(identity));
  return true;
}

void PoolMembers::follow(const std::shared_ptr<PoolMembers>& members, PendingPreparations pending,
                         std::chrono::steady_clock::time_point deadline,
                         const boost::asio::any_io_executor& executor) {
  // Without pending preparations no task is started.
  if (!pending || pending->empty()) return;
  // Spawned before the lock is taken. If close ran first, the new task is aborted at once rather
  // than stored.
  AbortHandle task = AbortHandle::spawn(executor, follow_task(members, std::move(pending), deadline));
  std::lock_guard guard(members->lock_);
  if (members->open_) {
    members->follow_ = std::move(task);
  } else {
    task.abort();
  }
}

void PoolMembers::watch(const std::shared_ptr<PoolMembers>& members, std::optional<WatchSpec> spec,
                        const boost::asio::any_io_executor& loop) {
  std::lock_guard guard(members->lock_);
  if (!members->open_) return;
  // Nothing changes when no monitor runs and none is wanted, or when the same spec is already
  // watched. So an unchanged spec never restarts the monitor or raises monitors_started_.
  if (!members->watch_ && !spec) return;
  if (members->watch_ && spec && members->watch_->spec == *spec) return;
  // A different spec replaces the monitor: the old one is aborted before the new one starts.
  if (members->watch_) {
    members->watch_->monitor.abort();
    members->watch_.reset();
  }
  if (!spec) {
    // With no spec the monitor stays off, and the pool's reselect scope is set to 4.
    members->pool_->update_reselect_status([](tun::ReselectStatus& status) { status.scope = 4; });
    return;
  }
  auto prober = std::make_shared<PoolProber>(PoolProber{members->pool_, reselect_prober(spec->verification),
                                                        spec->parameters});
  auto pool = std::make_shared<MonitoredPool>(members->pool_);
  std::weak_ptr<PoolMembers> weak = members;
  // Holds a weak pointer because the monitor is owned by watch_. Once the owner has expired, it
  // yields an empty list.
  auto metas = [weak]() -> std::vector<reselect::CandidateMeta> {
    auto alive = weak.lock();
    if (!alive) return {};
    return alive->metas();
  };
  AbortHandle monitor = AbortHandle::spawn(loop, reselect::run_monitor(*spec, prober, pool, std::move(metas)));
  members->watch_ = Watch{std::move(*spec), std::move(monitor)};
  // Counts every monitor start, including restarts for a new spec.
  ++members->monitors_started_;
}

void PoolMembers::close() {
  std::lock_guard guard(lock_);
  // From here on, join, follow and watch return without effect.
  open_ = false;
  if (follow_) follow_->abort();
  follow_.reset();
  if (watch_) watch_->monitor.abort();
  watch_.reset();
}

bool PoolMembers::is_open() const {
  std::lock_guard guard(lock_);
  return open_;
}

std::optional<WatchSpec> PoolMembers::watched_spec() const {
  std::lock_guard guard(lock_);
  if (!watch_) return std::nullopt;
  return watch_->spec;
}

std::uint64_t PoolMembers::monitors_started() const {
  std::lock_guard guard(lock_);
  return monitors_started_;
}

std::vector<reselect::CandidateMeta> PoolMembers::metas() const {
  std::lock_guard guard(lock_);
  std::vector<reselect::CandidateMeta> metas;
  metas.reserve(members_.size());
  for (const auto& member : members_) metas.push_back({member.egress_id, member.exit_country_code});
  return metas;
}

runtime::MembersSnapshot PoolMembers::snapshot() const {
  std::lock_guard guard(lock_);
  runtime::MembersSnapshot snapshot;
  const std::size_t active = pool_->active_index();
  // active_index is checked against the list, so an index with no recorded member leaves active
  // empty.
  if (active < members_.size()) snapshot.active = members_[active];
  snapshot.members = members_;
  return snapshot;
}

runtime::ReselectReading PoolMembers::reselect_reading() const {
  // Reads only the pool and not the member list, so lock_ is not taken.
  const tun::ReselectStatus status = pool_->reselect_status();
  runtime::ReselectReading reading;
  reading.scope = status.scope;
  reading.switches = status.switches;
  if (status.last_switch)
    reading.last_switch = runtime::ReselectReading::Switch{status.last_switch->at_ms, status.last_switch->from,
                                                           status.last_switch->to};
  // last_probe is copied into an owned string.
  if (status.last_probe) reading.last_probe = std::string(*status.last_probe);
  reading.last_probe_ms = status.last_probe_ms;
  reading.now_ms = pool_->now_ms();
  return reading;
}

void PoolMembers::network_changed() { pool_->network_changed(); }

void PoolMembers::close_sessions_for_network_change() { pool_->close_sessions_for_network_change(); }

}  // namespace qc::prepare

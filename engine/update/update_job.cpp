/*
 * Carries out a planned update. run_update_job, on the connection's loop, awaits verify, which
 * drives the pool verification set in check periods. Verification stops on the stop signal,
 * supersession, cancellation or D, and otherwise collects verified and dropped pools. apply_update
 * assembles the new pool list in step order and prepares router and routes outside the lock. Under
 * the control's gate it rechecks the ticket and phase, closes pools that are no longer used,
 * installs routes, ends old sessions, starts monitors and records the new generation. Verified
 * pools that do not get installed are closed on each failure path.
 */
#include "update/update_job.h"

#include <algorithm>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "kit/time_limit.h"
#include "prepare/pool_members.h"
#include "reselect/reselect_monitor.h"
#include "tun/pool.h"
#include "update/routed_identity.h"
#include "update/update_report.h"

namespace qc::update {
namespace {

namespace asio = boost::asio;

// How often a verifying job looks at the stop signal and its ticket.
constexpr auto kCheckPeriod = std::chrono::milliseconds(25);

bool stopping(const UpdateTarget& target) { return !target.stop.sender_alive() || target.stop.borrow(); }

// Stopping, superseded or cancelled, in the order the job tests them.
std::optional<UpdateFailure> interrupted(const UpdateJob& job) {
  // A stop outranks supersession and cancellation when several hold at once.
  if (stopping(job.target)) return UpdateFailure::of(UpdateFailureKind::runtime_stopping);
  switch (job.ticket->state()) {
    case TicketState::superseded:
      return UpdateFailure::of(UpdateFailureKind::superseded);
    case TicketState::cancelled:
      return UpdateFailure::of(UpdateFailureKind::cancelled);
    case TicketState::in_progress:
      break;
  }
  return std::nullopt;
}

asio::awaitable<Expected<VerifiedPools, UpdateFailure>> verify(UpdateJob& job) {
  auto executor = co_await asio::this_coro::executor;
  // The planned pools move into the verification set, leaving job.to_verify empty.
  auto set = prepare::spawn_pool_verification(std::move(job.to_verify), job.main_exit_country_code, job.context,
                                              job.preparation_deadline, executor);
  VerifiedPools verified;
  // Whatever was verified so far is closed on every failure.
  auto fail = [&](UpdateFailure failure) -> Expected<VerifiedPools, UpdateFailure> {
    close_pools(verified.pools);
    return unexpected(std::move(failure));
  };
  for (;;) {
    // Tested on every turn, so an interruption is noticed within one check period.
    if (auto failure = interrupted(job)) co_return fail(std::move(*failure));
    const auto now = Clock::now();
    if (now >= job.deadline) co_return fail(UpdateFailure::of(UpdateFailureKind::update_timed_out));
    // The slice never runs past D: with 10 ms left it is 10 ms rather than 25 ms.
    const auto slice = std::min<Clock::duration>(kCheckPeriod, job.deadline - now);
    // An empty result means the slice elapsed with no verification finishing.
    auto next = co_await kit::with_timeout(slice, set.next());
    if (!next) continue;  // a check period passed
    // An empty inner value means the set has no verifications left.
    if (!*next) co_return std::move(verified);  // every verification has ended
    auto& finished = **next;
    // A finished entry that carries no outcome is treated as an internal error.
    if (!finished) co_return fail(UpdateFailure::of(UpdateFailureKind::internal_error));
    auto& outcome = *finished;
    if (outcome.outcome) {
      // The pool's fingerprint is recomputed from what was prepared, with the same preparation
      // fingerprint.
      verified.pools.push_back(live_pool_of(std::move(outcome.outcome).value(), job.preparation));
    } else if (outcome.required || job.plan.replaced.count(outcome.pool) != 0) {
      // The old pool of a replaced tag keeps running; the update fails instead.
      co_return fail(verification_failure(outcome.outcome.error(), outcome.pool));
    } else {
      // A pool that is neither required nor replacing a live one is left out, and the update goes
      // on without it.
      verified.dropped.push_back(outcome.pool);
    }
  }
}

// Starts, keeps or stops each pool's monitor on the connection's loop.
void watch_pools(const UpdateJob& job, const std::vector<LivePool>& pools) {
  const auto& control = *job.target.control;
  std::vector<std::pair<prepare::SharedPoolMembers, std::optional<reselect::WatchSpec>>> watches;
  for (const auto& pool : pools) {
    // Each pool's watch spec depends on whether it is the main pool.
    watches.emplace_back(pool.members, reselect::reselect_watch_spec(job.reselect, pool.main, job.verification));
  }
  // The lambda owns the watches and the executor, so posting it does not depend on this frame.
  auto run = [watches = std::move(watches), executor = control.executor()] {
    for (const auto& [members, spec] : watches) {
      // Pools without members get no monitor.
      if (members) prepare::PoolMembers::watch(members, spec, executor);
    }
  };
  // The executor may be used only while the loop runs: from its own thread,
  // or posted through the handle (which refuses once the loop has finished).
  if (control.loop().running_in_this_thread()) {
    run();
  } else {
    control.loop().post(std::move(run));
  }
}

std::optional<runtime::CandidateIdentity> active_member(const LivePool& main) {
  if (!main.members) return std::nullopt;
  // The main pool's active candidate at the time of the install; none when it has no members.
  return main.members->snapshot().active;
}

}  // namespace

LivePool live_pool_of(prepare::PreparedNamedPool pool, const PreparationFingerprint& preparation) {
  auto fingerprint =
      PoolFingerprint::of(std::move(pool.candidates), pool.main, preparation, std::move(pool.required_exit_country));
  return LivePool{std::move(pool.outbound), std::move(pool.tag),    std::move(pool.rule_sets),
                  std::move(fingerprint),   std::move(pool.members), pool.main};
}

void close_pools(const std::vector<LivePool>& pools) {
  for (const auto& pool : pools) {
    if (pool.members) pool.members->close();
  }
}

// Only pool-kind outbounds with a handle are interrupted; their TCP and UDP counts are summed.
std::pair<std::uint64_t, std::uint64_t> interrupt_pools(const std::vector<LivePool>& pools) {
  std::pair<std::uint64_t, std::uint64_t> closed{0, 0};
  for (const auto& pool : pools) {
    if (pool.outbound.kind() != tun::TunOutbound::Kind::Pool || !pool.outbound.pool_handle()) continue;
    auto [tcp, udp] = pool.outbound.pool_handle()->interrupt();
    closed.first += tcp;
    closed.second += udp;
  }
  return closed;
}

asio::awaitable<void> run_update_job(UpdateJob job, JobResultSender sender) {
  // Holds only a failure: a success has already been sent by the install under the lock, so
  // exactly one send happens either way.
  std::optional<JobResult> failure;
  try {
    auto verified = co_await verify(job);
    if (!verified) {
      failure.emplace(unexpected(std::move(verified).error()));
    } else {
      auto applied = apply_update(job, std::move(verified).value(), &sender);
      if (!applied) failure.emplace(std::move(applied));  // a report was sent by the install itself
    }
  } catch (...) {
    failure.emplace(unexpected(UpdateFailure::of(UpdateFailureKind::internal_error)));
  }
  if (failure) sender.send(std::move(*failure));
}

JobResult apply_update(UpdateJob& job, VerifiedPools verified, JobResultSender* sender) {
  auto& control = *job.target.control;
  auto fail = [&](UpdateFailureKind kind) -> JobResult {
    close_pools(verified.pools);
    return unexpected(UpdateFailure::of(kind));
  };

  // The new pools in the order of the plan's steps.
  Changes changes;
  // Dropped tags come in the order their verifications ended; removed tags come in live order.
  changes.dropped = verified.dropped;
  changes.removed = job.plan.removed;
  std::vector<LivePool> pools;
  for (const auto& step : job.plan.steps) {
    if (step.reuse) {
      // A reuse step copies the pool from begin's copy of the live list, so it shares the live
      // pool's members.
      pools.push_back(job.live.at(step.live_index));
      changes.reused.push_back(step.tag);
      continue;
    }
    auto found = std::find_if(verified.pools.begin(), verified.pools.end(),
                              [&](const LivePool& p) { return p.tag == step.tag; });
    // A verify step with no verified pool was dropped, so it contributes no pool.
    if (found == verified.pools.end()) continue;  // dropped
    pools.push_back(*found);
    changes.verified.push_back(step.tag);
  }
  const auto main = std::find_if(pools.begin(), pools.end(), [](const LivePool& p) { return p.main; });
  // The router needs the main pool's tag; a list without a main pool cannot be installed.
  if (main == pools.end()) return fail(UpdateFailureKind::internal_error);

  const auto current = control.routed()->policy();
  if (!current) return fail(UpdateFailureKind::internal_error);
  // Router and route update are built before taking the lock, so the locked section only checks
  // and installs.
  auto router = current->with_package(job.package.pack, main->tag, pool_policies(pools), job.probe_domains);
  if (!router) return fail(UpdateFailureKind::invalid_configuration);

  auto routes = tun::RoutedTun::prepare_routes(*router, outbound_pools(pools));
  if (!routes) return fail(UpdateFailureKind::internal_error);
  auto update = tun::RouteUpdate::with_resolvers(std::move(*routes), job.package.resolvers);
  if (!update) return fail(UpdateFailureKind::internal_error);

  return control.with_gate([&](UpdateGate& gate) -> JobResult {
    // A sequence other than this job's means a newer begin happened since.
    if (gate.tickets.sequence() != job.sequence || job.ticket->superseded()) {
      return fail(UpdateFailureKind::superseded);
    }
    if (job.ticket->cancelled()) return fail(UpdateFailureKind::cancelled);
    if (stopping(job.target)) return fail(UpdateFailureKind::runtime_stopping);
    // An empty is_running counts as not running.
    if (!job.target.is_running || !job.target.is_running()) return fail(UpdateFailureKind::runtime_stopping);

    // The generation advances only on a successful install.
    const std::uint64_t generation = gate.generation + 1;
    auto identity = routed_identity(*router, pools, job.main_exit_country_code, generation);
    if (!identity) return fail(UpdateFailureKind::internal_error);
    changes.rule_package_updated = !(gate.package.identity == job.package.identity);

    // Replaced and removed pools: reused ones share their members with the new list.
    std::vector<LivePool> to_close;
    // Live pools are matched by their members pointer, so reused pools stay open and only replaced
    // or removed ones are closed.
    for (const auto& live : gate.pools) {
      const bool kept = std::any_of(pools.begin(), pools.end(),
                                    [&](const LivePool& p) { return p.members == live.members; });
      if (!kept) to_close.push_back(live);
    }
    // Closing first refuses new joins to the old pools. Only after the new routes are installed
    // are the sessions still leased from those pools ended and counted.
    close_pools(to_close);
    control.routed()->install_routes(std::move(*update));
    std::tie(changes.closed_tcp_sessions, changes.closed_udp_flows) = interrupt_pools(to_close);
    watch_pools(job, pools);

    // Read before the pools move into the gate.
    const auto active = active_member(*main);
    gate.pools = std::move(pools);
    gate.package = job.package;
    gate.generation = generation;

    ReportInputs inputs;
    inputs.handle = job.target.handle;
    inputs.generation = generation;
    inputs.active = active;
    inputs.main_exit_country_code = job.main_exit_country_code;
    if (job.target.pools_json) inputs.pools = job.target.pools_json(*identity);
    inputs.route_mode = policy::route_mode_text((*router)->route_mode());
    std::string report = report_text(report_json(inputs, changes));

    // The identity is replaced and the report sent before the lock is released, which
    // wait_for_job's last look under that lock relies on.
    if (control.identity()) control.identity()->replace(std::move(*identity));
    if (sender) sender->send(report);
    return report;
  });
}

}  // namespace qc::update

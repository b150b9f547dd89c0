/*
 * Carries a live update of a routed connection from its inputs to a report or a failure.
 * update_routed_connection builds a start configuration from the profile text and turns every
 * outcome, including exceptions, into JSON. update_with_config checks the configuration against
 * the running connection, reuses or loads the rule package, plans the pools and registers a ticket
 * with the control. With nothing to verify it installs on the caller's thread. Otherwise it spawns
 * a verification job on the connection's loop, and wait_for_job polls for the job's single result.
 * A guard finishes the ticket on every exit.
 */
#include "update/update_connection.h"

#include <algorithm>

#include "prepare/pool_planning.h"
#include "rulepack/package_loading.h"
#include "runtime/profile_start_config.h"

namespace qc::update {
namespace {

// The longest single wait on the channel, so the stop signal is seen at least this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// Lets a job that ends near the deadline D still deliver its result before the caller gives up.
constexpr auto kWaitGrace = std::chrono::seconds(2);
// Cap on how far before D the preparation deadline lies.
constexpr auto kMaxPreparationMargin = std::chrono::milliseconds(500);

JobResult failed(UpdateFailure failure) { return unexpected(std::move(failure)); }
JobResult failed(UpdateFailureKind kind) { return unexpected(UpdateFailure::of(kind)); }

// A stop sender that has gone counts as stopping, the same as a raised signal.
bool stopping(const UpdateTarget& target) { return !target.stop.sender_alive() || target.stop.borrow(); }

// The live package when the file is the same one; the new file's package otherwise.
Expected<LivePackage, UpdateFailure> package_for(const RoutingControl& control, const std::string& path) {
  LivePackage live = control.package();
  // Only the identity is read first, so a package file that matches the live one is never fully
  // loaded again.
  auto identity = rulepack::RulePackageIdentity::read(path);
  if (!identity) return unexpected(configuration_failure(runtime::StartError::invalid_configuration));
  if (*identity == live.identity) return live;
  auto loaded = rulepack::load_rule_package(path);
  if (!loaded) return unexpected(configuration_failure(runtime::StartError::invalid_configuration));
  // The new identity is built from the loaded file's digest and size, which is what the next
  // comparison with the live identity uses.
  return LivePackage{std::move(loaded->pack), std::move(loaded->resolvers),
                     rulepack::RulePackageIdentity{loaded->digest, loaded->size}};
}

}  // namespace

std::string update_routed_connection(UpdateTarget target, std::string_view profile,
                                     std::optional<std::string_view> smart_pool, std::string_view options,
                                     std::optional<contract::CancellationToken> caller) {
  // Starts as internal_error, so any path that leaves it unassigned reports that kind.
  JobResult result = failed(UpdateFailureKind::internal_error);
  try {
    // A control-less target is not a routed runtime, so the update is refused as needing a new
    // connection.
    if (!target.control) return UpdateFailure::restart(RestartReason::unrouted_runtime).to_json();
    // The new configuration is built under the live connection's socket-protection requirement.
    auto start = runtime::profile_start_config(profile, smart_pool, options,
                                               target.control->require_socket_protection());
    result = start ? update_with_config(std::move(target), std::move(start->config), std::move(caller))
                   : failed(configuration_failure(start.error()));
  } catch (...) {
    // Nothing escapes to the C interface; the connection stays as it was.
    result = failed(UpdateFailureKind::internal_error);
  }
  // On success the value is the report text; otherwise the failure object is serialized.
  return result ? std::move(result).value() : result.error().to_json();
}

JobResult update_with_config(UpdateTarget target, runtime::StartConfig config,
                             std::optional<contract::CancellationToken> caller) {
  auto control = target.control;
  if (!control) return failed(UpdateFailure::restart(RestartReason::unrouted_runtime));
  // Validation is told whether the control has a protector. A configuration without a routing
  // section cannot be applied live.
  if (!runtime::validate_start_config(config, control->protector() != nullptr) || !config.routing) {
    return failed(UpdateFailureKind::invalid_configuration);
  }
  // Any difference in the settings shared with the tunnel needs a new connection rather than a
  // live update.
  if (!(SharedSettings::of(config) == control->settings())) {
    return failed(UpdateFailure::restart(RestartReason::tunnel_settings));
  }
  const auto& routing = *config.routing;
  auto package = package_for(*control, routing.rule_package_path);
  if (!package) return failed(package.error());
  auto planned = prepare::plan_routed_pools(config.candidates, routing.pools, *package->pack);
  if (!planned) return failed(configuration_failure(planned.error()));
  auto timeouts = runtime::timeout_policy(config);
  if (!timeouts) return failed(UpdateFailureKind::invalid_configuration);

  auto context = prepare::CandidatePreparationContext::make(config, package->resolvers, *timeouts,
                                                            control->protector());
  // Runs before the fingerprint and deadlines are taken, and before the context moves into the
  // job.
  if (target.adjust_context) target.adjust_context(context);
  const auto preparation = PreparationFingerprint::of(config);
  const auto wait = std::chrono::milliseconds(config.startup_wait_ms);
  const Clock::time_point deadline = Clock::now() + wait;
  // P lies a tenth of the wait before D, at most 500 ms. With startup_wait_ms 3000 the margin is
  // 300 ms; with 10000 it would be 1000 ms, capped to 500 ms.
  const Clock::time_point preparation_deadline =
      deadline - std::min<Clock::duration>(wait / 10, kMaxPreparationMargin);

  // The ticket carries the caller's token. begin supersedes any earlier ticket and returns a copy
  // of the live pools with the new sequence number.
  auto ticket = std::make_shared<UpdateTicket>(std::move(caller));
  auto begun = control->begin(ticket);
  // The ticket stops being current however this call ends.
  struct Finish {
    RoutingControl& control;
    const SharedTicket& ticket;
    ~Finish() { control.finish(ticket); }
  } finish{*control, ticket};

  // Reuse what is unchanged; verify what is new or changed.
  std::vector<PoolKey> planned_keys;
  for (const auto& pool : *planned) {
    std::optional<std::string> code;
    // Only the default pool's fingerprint includes the main exit country code, so changing the
    // code makes the default pool's fingerprint differ.
    if (pool.config.is_default) code = routing.main_exit_country_code;
    planned_keys.push_back(
        {pool.config.tag, PoolFingerprint::of(pool.candidates, pool.config.is_default, preparation, code)});
  }
  std::vector<PoolKey> live_keys;
  for (const auto& pool : begun.pools) live_keys.push_back({pool.tag, pool.fingerprint});
  UpdatePlan plan = plan_update(planned_keys, live_keys);
  std::vector<prepare::PlannedPool> to_verify;
  // Planned pools are moved out by index. Each index appears at most once in to_verify, so no pool
  // is moved twice.
  for (std::size_t index : plan.to_verify) to_verify.push_back(std::move((*planned)[index]));

  // Taken before to_verify is moved into the job.
  const bool verifying = !to_verify.empty();
  UpdateJob job{std::move(plan),
                std::move(begun.pools),
                std::move(to_verify),
                std::move(*package),
                preparation,
                config.verification,
                config.reselect,
                routing.probe_domains,
                routing.main_exit_country_code,
                std::move(context),
                preparation_deadline,
                deadline,
                target,
                ticket,
                begun.sequence};

  JobResult result = failed(UpdateFailureKind::internal_error);
  // The verifying job reports through the channel from the connection's loop. The direct install
  // below runs on this thread and passes no sender.
  if (verifying) {
    auto [sender, receiver] = make_job_result_channel();
    control->loop().spawn(run_update_job(std::move(job), std::move(sender)));
    result = wait_for_job(*control, *ticket, receiver, deadline, target);
  } else {
    result = apply_update(job, VerifiedPools{}, nullptr);
  }
  return result;
}

// Returns the job's result if it arrives by D plus the grace. Otherwise it returns a failure
// chosen by why the wait ended.
JobResult wait_for_job(RoutingControl& control, UpdateTicket& ticket, JobResultReceiver& receiver,
                       Clock::time_point deadline, const UpdateTarget& target) {
  // A job installs only under the control's lock and sends its report before
  // leaving it: a last look under that lock either finds the report or stops
  // a job that has not installed yet.
  auto last_look = [&](UpdateFailureKind otherwise) {
    // Runs under the control's lock. The zero receive only polls, and the cancel below makes a job
    // that has not installed fail its own check under that same lock.
    return control.with_gate([&](UpdateGate&) -> JobResult {
      auto received = receiver.receive_for(std::chrono::nanoseconds(0));
      if (received.result) return std::move(*received.result);
      ticket.token().cancel();
      return failed(otherwise);
    });
  };
  // D plus 2 s.
  const auto end = deadline + kWaitGrace;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    // Waits the smaller of the time left and the slice: 350 ms left gives 100 ms, 40 ms left gives
    // 40 ms.
    auto received = receiver.receive_for(std::min<Clock::duration>(end - now, kWaitSlice));
    if (received.result) return std::move(*received.result);
    // Closed with no result means the sender went away without sending. That counts as a stop when
    // the signal says so or the runtime is no longer running; an empty is_running also counts as
    // not running. Otherwise it is an internal error.
    if (received.closed) {
      if (stopping(target)) return failed(UpdateFailureKind::runtime_stopping);
      const bool running = target.is_running && target.is_running();
      return failed(running ? UpdateFailureKind::internal_error : UpdateFailureKind::runtime_stopping);
    }
    // A stopped connection's loop no longer runs its jobs, yet the job is not
    // dropped while this call keeps the connection's entry: without this the
    // caller would wait out the whole deadline. A job checks the stop signal
    // under the lock before installing, so none can install after this.
    if (stopping(target)) return last_look(UpdateFailureKind::runtime_stopping);
  }
  // The grace has passed with no result and no stop.
  return last_look(UpdateFailureKind::update_timed_out);
}

}  // namespace qc::update

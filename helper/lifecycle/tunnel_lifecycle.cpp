/*
 * Implements the tunnel lifecycle. Each public request holds the mutex only briefly: it bumps or
 * reads the generation, swaps the active update token and may store an interim state. It then
 * posts its engine work to the serial queue, where run_start, run_update and the queued lambdas
 * re-check their epoch before publishing. generation_ and desired_ decide whether a queued item is
 * still current, state_ changes only through store(), and publish() drops any state from a
 * superseded epoch. configuration_ records what the engine runs and is touched only on the worker;
 * its presence gates route changes, updates and refresh merges.
 */
#include "helper/lifecycle/tunnel_lifecycle.h"

namespace qv::helper {
namespace {

using nlohmann::json;

// Every failure an engine call reports, as the daemon's error value.
DaemonError as_daemon_error(const std::exception& error) {
  // A DaemonError thrown by the engine passes through as a copy; any other exception becomes a
  // DaemonError carrying its what() text.
  if (const auto* daemon = dynamic_cast<const DaemonError*>(&error)) return *daemon;
  return daemon_error(error.what());
}

// The phase and its two flags move together.
TunnelState enter(TunnelPhase phase, TunnelState state = {}) {
  state.phase = phase;
  // Both flags are derived from the phase, so Failed, Stopped and Disconnecting clear both;
  // passing a current state in keeps all its other members.
  state.connected = phase == TunnelPhase::Connected;
  state.connecting = phase == TunnelPhase::Connecting;
  return state;
}

TunnelState failed_state(const DaemonError& error) {
  TunnelState state = enter(TunnelPhase::Failed);
  state.error = error.what();
  return state;
}

// The engine status with the connected members of the running configuration
// laid over it: its routing mode and its country preference as sent.
TunnelState connected_state(const json& status, const Configuration& configuration) {
  TunnelState state;
  // The status is laid over first so that enter() then overwrites any phase or flag the status
  // brought with Connected.
  state.lay_over(status);
  state = enter(TunnelPhase::Connected, std::move(state));
  // Route mode and country preference come from the running configuration, never from the engine
  // status.
  state.route_mode = wire_name(configuration.route_mode);
  state.country_preference = configuration.shown_country_preference();
  return state;
}

// A non-object base becomes an empty object, then each top-level key of top replaces the base's;
// nested objects are replaced whole, not merged.
void lay_over(json& base, const json& top) {
  if (!base.is_object()) base = json::object();
  if (!top.is_object()) return;
  for (const auto& [key, value] : top.items()) base[key] = value;
}

// a >= b for two JSON integers of either signedness.
bool at_least(const json& a, const json& b) {
  // A value counts as negative only when it is signed and below zero, so an unsigned value above
  // INT64_MAX is never read as int64. When signs differ, a >= b exactly when b is negative: a = 5,
  // b = -3 answers true.
  const auto negative = [](const json& v) { return !v.is_number_unsigned() && v.get<std::int64_t>() < 0; };
  if (negative(a) != negative(b)) return negative(b);
  if (negative(a)) return a.get<std::int64_t>() >= b.get<std::int64_t>();
  return a.get<std::uint64_t>() >= b.get<std::uint64_t>();
}

}  // namespace

json TunnelLifecycle::stopped_state() { return to_json(enter(TunnelPhase::Stopped)); }

// Status generation 7 with identity generation 6 returns the status untouched; with identity 8
// every identity key is laid over the status.
json newest(json status, const json& identity) {
  if (!status.is_object()) status = json::object();
  if (identity.is_object()) {
    const auto theirs = identity.find("generation");
    const auto ours = status.find("generation");
    if (theirs != identity.end() && ours != status.end() && theirs->is_number_integer() &&
        ours->is_number_integer() && at_least(*ours, *theirs))
      return status;
  }
  // A missing or non-integer generation on either side also ends here, so the identity's members
  // overwrite the status's.
  lay_over(status, identity);
  return status;
}

// The state starts Stopped with generation 0 and desired_ false, so no epoch is current until a
// start.
TunnelLifecycle::TunnelLifecycle(std::unique_ptr<TunnelEngine> engine)
    : engine_(std::move(engine)), state_(enter(TunnelPhase::Stopped)), queue_("qv-lifecycle") {}

TunnelLifecycle::~TunnelLifecycle() = default;

json TunnelLifecycle::state() const {
  std::lock_guard lock(mutex_);
  return to_json(state_);
}

TunnelState TunnelLifecycle::copy_of_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

json TunnelLifecycle::engine_status() {
  try {
    return engine_->status();
  } catch (const std::exception&) {
    return json::object();  // an unreadable status merges nothing
  }
}

// Route changes and updates read generation_ without bumping it, so they stay current until the
// next start or stop; after a stop no epoch is current because desired_ is false.
bool TunnelLifecycle::current(std::uint64_t epoch) const { return desired_ && generation_ == epoch; }

void TunnelLifecycle::store(TunnelState next) {
  next.engine = "quorcore";
  // What the lifecycle set wins over a like-named member the engine's status brought along.
  for (const char* key : {"engine", "status", "connected", "connecting"}) next.details.erase(key);
  // These members are erased from details only when the lifecycle set them, so an engine-reported
  // value survives while the typed member is empty.
  if (next.error) next.details.erase("error");
  if (next.route_mode) next.details.erase("routeMode");
  if (next.country_preference) next.details.erase("countryPreference");
  state_ = std::move(next);
}

void TunnelLifecycle::publish(TunnelState next, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  // Only the generation is compared, not desired_, so a stop's own Stopped state still publishes.
  if (epoch != generation_) return;
  store(std::move(next));
}

void TunnelLifecycle::start(ConfigurationReading configuration, ErrorCompletion completion) {
  std::shared_ptr<UpdateCancellation> taken;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    // Bumping the generation makes every queued or running item of an older epoch non-current, so
    // none of them publishes.
    epoch = ++generation_;
    desired_ = true;
    // The other members stay until the start finishes.
    TunnelState connecting = enter(TunnelPhase::Connecting, state_);
    // Setting the error to empty text replaces an earlier failure's message, and store() then
    // drops any "error" the details carried.
    connecting.error = "";
    store(std::move(connecting));
    taken = std::move(active_update_);
    active_update_.reset();
  }
  // The token is cancelled outside the lock because cancel() may run the engine's handler.
  if (taken) taken->cancel();
  queue_.post([this, configuration = std::move(configuration), epoch, completion = std::move(completion)] {
    run_start(configuration, epoch, completion);
  });
}

void TunnelLifecycle::run_start(const ConfigurationReading& configuration, std::uint64_t epoch,
                                const ErrorCompletion& completion) {
  const auto is_current = [&] {
    std::lock_guard lock(mutex_);
    return current(epoch);
  };
  // A start superseded before its turn completes with cancelled_error and publishes nothing.
  if (!is_current()) return completion(cancelled_error());

  // Check first: a configuration the engine would refuse leaves a running
  // connection alone. The plan of the check is the plan of the start.
  std::optional<StartPlan> plan;
  std::optional<DaemonError> check_failure;
  try {
    plan = engine_->prepare(configuration);
  } catch (const std::exception& error) {
    check_failure = as_daemon_error(error);
  }
  if (check_failure) {
    // With a connection still running and this start current, the Connecting state is replaced by
    // the running connection's Connected state, so a refused configuration leaves the old
    // connection shown; otherwise Failed is published.
    if (configuration_ && is_current()) {
      publish(connected_state(engine_status(), *configuration_), epoch);
    } else {
      publish(failed_state(*check_failure), epoch);
    }
    return completion(std::move(check_failure));
  }

  // The plan is dropped before anyone hears of the start: what it held is gone by then.
  if (!is_current()) {
    plan.reset();
    return completion(cancelled_error());
  }
  // The old connection is stopped and forgotten before the new start, so a failing start leaves
  // configuration_ empty.
  engine_->stop();
  configuration_.reset();

  json status;
  try {
    status = engine_->start(configuration.configuration, *plan);
  } catch (const std::exception& error) {
    plan.reset();
    const DaemonError failure = as_daemon_error(error);
    engine_->stop();
    publish(failed_state(failure), epoch);
    return completion(failure);
  }
  plan.reset();
  // A stop or newer start arrived while the engine was starting: the new connection is stopped and
  // configuration_ stays empty.
  if (!is_current()) {
    engine_->stop();
    return completion(cancelled_error());
  }
  // configuration_ is set only after a successful start that is still current.
  configuration_ = configuration.configuration;
  publish(connected_state(status, *configuration_), epoch);
  completion(std::nullopt);
}

void TunnelLifecycle::stop(StopCompletion completion) {
  std::shared_ptr<UpdateCancellation> taken;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    epoch = ++generation_;
    desired_ = false;
    // Clearing desired_ makes every pending start, update and route change non-current;
    // Disconnecting is shown at once.
    store(enter(TunnelPhase::Disconnecting));
    taken = std::move(active_update_);
    active_update_.reset();
  }
  if (taken) taken->cancel();
  queue_.post([this, epoch, completion = std::move(completion)] {
    // Runs whether or not anything runs; the Stopped state publishes only if no newer start or
    // stop arrived meanwhile.
    engine_->stop();
    configuration_.reset();
    publish(enter(TunnelPhase::Stopped), epoch);
    if (completion) completion();
  });
}

void TunnelLifecycle::owner_left() {
  std::shared_ptr<UpdateCancellation> taken;
  bool idle;
  {
    std::lock_guard lock(mutex_);
    // A stopped or failed phase is published only by the newest start or
    // stop, after its engine calls: nothing runs and no start is queued.
    idle = state_.phase == TunnelPhase::Stopped || state_.phase == TunnelPhase::Failed;
    if (idle) {
      // Bumping the generation and clearing desired_ make any queued route change or update
      // non-current without queueing engine work.
      ++generation_;
      desired_ = false;
      if (state_.phase != TunnelPhase::Stopped) store(enter(TunnelPhase::Stopped));
      taken = std::move(active_update_);
      active_update_.reset();
    }
  }
  // Connecting, Connected and Disconnecting all go through stop(), with no completion.
  if (!idle) return stop({});
  if (taken) taken->cancel();
}

void TunnelLifecycle::refresh(StateCompletion completion) {
  json state;
  bool merge = false;
  {
    std::lock_guard lock(mutex_);
    state = to_json(state_);
    // Otherwise the stored state answers at once on the caller's thread, without touching the
    // engine.
    merge = state_.connected && !active_update_;
  }
  if (!merge) return completion(std::move(state));
  queue_.post([this, completion = std::move(completion)] {
    std::optional<std::uint64_t> epoch;
    {
      std::lock_guard lock(mutex_);
      // The epoch is read when the item runs, so a start or stop arriving during the status call
      // keeps the merge from publishing.
      if (desired_) epoch = generation_;
    }
    // A start still on its way or cancelled has not set configuration_, so nothing is merged for
    // it.
    if (epoch && configuration_) {
      const json status = engine_status();
      TunnelState merged = copy_of_state();
      merged.lay_over(status);  // the engine's fresh values win
      publish(std::move(merged), *epoch);
    }
    // Answers the state after the merge, or the unchanged state when the merge was skipped.
    completion(this->state());
  });
}

void TunnelLifecycle::set_route_mode(std::string mode, ErrorCompletion completion) {
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    // The epoch is only read: a route change cancels nothing, and only a later start or stop makes
    // it stale.
    epoch = generation_;
  }
  queue_.post([this, mode = std::move(mode), epoch, completion = std::move(completion)] {
    const auto is_current = [&] {
      std::lock_guard lock(mutex_);
      return current(epoch);
    };
    if (!is_current() || !configuration_) return completion(cancelled_error());
    try {
      engine_->set_route_mode(mode);
    } catch (const std::exception& error) {
      return completion(as_daemon_error(error));
    }
    if (!is_current()) return completion(cancelled_error());
    // configuration_ takes the mode only when the text parses; the published state keeps the
    // request's text as sent.
    if (const auto applied = parse_route_mode(mode)) configuration_->route_mode = *applied;
    TunnelState state = copy_of_state();
    state.route_mode = mode;
    publish(std::move(state), epoch);
    completion(std::nullopt);
  });
}

void TunnelLifecycle::update_connection(ConfigurationReading configuration, UpdateCompletion completion) {
  // Installing the new token before cancelling the previous one releases an older update blocked
  // in the engine while this one still waits in the queue.
  auto token = std::make_shared<UpdateCancellation>();
  std::shared_ptr<UpdateCancellation> previous;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    epoch = generation_;
    previous = std::move(active_update_);
    active_update_ = token;
  }
  if (previous) previous->cancel();
  queue_.post([this, configuration = std::move(configuration), epoch, token, completion = std::move(completion)] {
    UpdateOutcome outcome = run_update(configuration, epoch, *token);
    {
      std::lock_guard lock(mutex_);
      // Clears the slot only when no newer update replaced this token, so a newer token is never
      // dropped.
      if (active_update_ == token) active_update_.reset();
    }
    completion(std::move(outcome));
  });
}

UpdateOutcome TunnelLifecycle::run_update(const ConfigurationReading& configuration, std::uint64_t epoch,
                                          UpdateCancellation& token) {
  const auto is_current = [&] {
    std::lock_guard lock(mutex_);
    return current(epoch);
  };
  if (token.cancelled()) return UpdateOutcome::failed("cancelled", text::kUpdateCancelled);
  if (!is_current() || !configuration_) return UpdateOutcome::failed("not_running", text::kNotConnected);

  UpdateOutcome update;
  try {
    update = engine_->update_connection(configuration, token);
  } catch (const std::exception&) {
    // An update answers an outcome, never an error.
    update = UpdateOutcome::failed("internal_error", text::kUpdateFailed);
  }
  // A live update never changes the routing mode.
  if (update.ok) {
    Configuration stored = configuration.configuration;
    // Running in global mode, an update that asks for rule is stored as global.
    stored.route_mode = configuration_->route_mode;
    configuration_ = std::move(stored);
  }
  // A start or stop that arrived during the engine call turns even an applied update into
  // "cancelled", and nothing is published.
  if (!is_current()) return UpdateOutcome::failed("cancelled", text::kUpdateCancelled);
  if (update.ok) publish(connected_state(newest(engine_status(), update.identity), *configuration_), epoch);
  return update;
}

}  // namespace qv::helper

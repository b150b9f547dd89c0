#include "helper/lifecycle/tunnel_lifecycle.h"

namespace qv::helper {
namespace {

using nlohmann::json;

// Every failure an engine call reports, as the daemon's error value.
DaemonError as_daemon_error(const std::exception& error) {
  if (const auto* daemon = dynamic_cast<const DaemonError*>(&error)) return *daemon;
  return daemon_error(error.what());
}

json failed_state(const DaemonError& error) {
  return {{"connected", false}, {"connecting", false}, {"status", "failed"}, {"error", error.what()}};
}

// The configuration's routing mode, "rule" when it has none.
json route_mode_of(const json& configuration) {
  if (configuration.is_object())
    if (const auto found = configuration.find("routeMode"); found != configuration.end()) return *found;
  return "rule";
}

json country_of(const json& configuration) {
  if (configuration.is_object())
    if (const auto found = configuration.find("countryPreference"); found != configuration.end()) return *found;
  return "";
}

void lay_over(json& base, const json& top) {
  if (!base.is_object()) base = json::object();
  if (!top.is_object()) return;
  for (const auto& [key, value] : top.items()) base[key] = value;
}

// a >= b for two JSON integers of either signedness.
bool at_least(const json& a, const json& b) {
  const auto negative = [](const json& v) { return !v.is_number_unsigned() && v.get<std::int64_t>() < 0; };
  if (negative(a) != negative(b)) return negative(b);
  if (negative(a)) return a.get<std::int64_t>() >= b.get<std::int64_t>();
  return a.get<std::uint64_t>() >= b.get<std::uint64_t>();
}

}  // namespace

json TunnelLifecycle::stopped_state() {
  return {{"connected", false}, {"connecting", false}, {"status", "stopped"}, {"engine", "quorcore"}};
}

json newest(json status, const json& identity) {
  if (!status.is_object()) status = json::object();
  if (identity.is_object()) {
    const auto theirs = identity.find("generation");
    const auto ours = status.find("generation");
    if (theirs != identity.end() && ours != status.end() && theirs->is_number_integer() &&
        ours->is_number_integer() && at_least(*ours, *theirs))
      return status;
  }
  lay_over(status, identity);
  return status;
}

TunnelLifecycle::TunnelLifecycle(std::unique_ptr<TunnelEngine> engine)
    : engine_(std::move(engine)), state_(stopped_state()), queue_("qv-lifecycle") {}

TunnelLifecycle::~TunnelLifecycle() = default;

json TunnelLifecycle::state() const {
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

bool TunnelLifecycle::current(std::uint64_t epoch) const { return desired_ && generation_ == epoch; }

void TunnelLifecycle::publish(json state, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  if (epoch != generation_) return;
  state["engine"] = "quorcore";
  state_ = std::move(state);
}

json TunnelLifecycle::connected_state(json status, const json& configuration) const {
  lay_over(status, json{{"connected", true},
                        {"connecting", false},
                        {"status", "connected"},
                        {"routeMode", route_mode_of(configuration)},
                        {"countryPreference", country_of(configuration)}});
  return status;
}

void TunnelLifecycle::start(json configuration, ErrorCompletion completion) {
  std::shared_ptr<UpdateCancellation> taken;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    epoch = ++generation_;
    desired_ = true;
    state_["connecting"] = true;
    state_["connected"] = false;
    state_["status"] = "connecting";
    state_["error"] = "";
    taken = std::move(active_update_);
    active_update_.reset();
  }
  if (taken) taken->cancel();
  queue_.post([this, configuration = std::move(configuration), epoch, completion = std::move(completion)] {
    run_start(configuration, epoch, completion);
  });
}

void TunnelLifecycle::run_start(const json& configuration, std::uint64_t epoch, const ErrorCompletion& completion) {
  const auto is_current = [&] {
    std::lock_guard lock(mutex_);
    return current(epoch);
  };
  if (!is_current()) return completion(cancelled_error());

  // Check first: a configuration the engine would refuse leaves a running connection alone.
  std::optional<DaemonError> check_failure;
  try {
    engine_->check_plan(engine_->input(configuration));
  } catch (const std::exception& error) {
    check_failure = as_daemon_error(error);
  }
  if (check_failure) {
    if (configuration_ && is_current()) {
      publish(connected_state(engine_status(), *configuration_), epoch);
    } else {
      publish(failed_state(*check_failure), epoch);
    }
    return completion(std::move(check_failure));
  }

  if (!is_current()) return completion(cancelled_error());
  engine_->stop();
  configuration_.reset();

  json status;
  try {
    status = engine_->start(configuration);
  } catch (const std::exception& error) {
    const DaemonError failure = as_daemon_error(error);
    engine_->stop();
    publish(failed_state(failure), epoch);
    return completion(failure);
  }
  if (!is_current()) {
    engine_->stop();
    return completion(cancelled_error());
  }
  configuration_ = configuration;
  publish(connected_state(std::move(status), configuration), epoch);
  completion(std::nullopt);
}

void TunnelLifecycle::stop(StopCompletion completion) {
  std::shared_ptr<UpdateCancellation> taken;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
    epoch = ++generation_;
    desired_ = false;
    state_ = {{"connected", false}, {"connecting", false}, {"status", "disconnecting"}, {"engine", "quorcore"}};
    taken = std::move(active_update_);
    active_update_.reset();
  }
  if (taken) taken->cancel();
  queue_.post([this, epoch, completion = std::move(completion)] {
    engine_->stop();
    configuration_.reset();
    publish({{"connected", false}, {"connecting", false}, {"status", "stopped"}}, epoch);
    if (completion) completion();
  });
}

void TunnelLifecycle::refresh(StateCompletion completion) {
  json state;
  bool merge = false;
  {
    std::lock_guard lock(mutex_);
    state = state_;
    const auto connected = state.find("connected");
    merge = connected != state.end() && *connected == true && !active_update_;
  }
  if (!merge) return completion(std::move(state));
  queue_.post([this, completion = std::move(completion)] {
    std::optional<std::uint64_t> epoch;
    {
      std::lock_guard lock(mutex_);
      if (desired_) epoch = generation_;
    }
    if (epoch && configuration_) {
      const json status = engine_status();
      json merged = this->state();
      lay_over(merged, status);
      publish(std::move(merged), *epoch);
    }
    completion(this->state());
  });
}

void TunnelLifecycle::set_route_mode(std::string mode, ErrorCompletion completion) {
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex_);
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
    (*configuration_)["routeMode"] = mode;
    json state = this->state();
    state["routeMode"] = mode;
    publish(std::move(state), epoch);
    completion(std::nullopt);
  });
}

void TunnelLifecycle::update_connection(json configuration, UpdateCompletion completion) {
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
    ConnectionUpdate outcome = run_update(configuration, epoch, *token);
    {
      std::lock_guard lock(mutex_);
      if (active_update_ == token) active_update_.reset();
    }
    completion(std::move(outcome));
  });
}

ConnectionUpdate TunnelLifecycle::run_update(const json& configuration, std::uint64_t epoch,
                                             UpdateCancellation& token) {
  const auto is_current = [&] {
    std::lock_guard lock(mutex_);
    return current(epoch);
  };
  if (token.cancelled()) return ConnectionUpdate::failed("cancelled", text::kUpdateCancelled);
  if (!is_current() || !configuration_) return ConnectionUpdate::failed("not_running", text::kNotConnected);

  ConnectionUpdate update;
  try {
    update = engine_->update_connection(configuration, token);
  } catch (const std::exception&) {
    // An update answers an outcome, never an error.
    update = ConnectionUpdate::failed("internal_error", text::kUpdateFailed);
  }
  // A live update never changes the routing mode.
  const json running_mode = route_mode_of(*configuration_);
  if (update.ok) {
    json stored = configuration;
    if (!stored.is_object()) stored = json::object();
    stored["routeMode"] = running_mode;
    configuration_ = std::move(stored);
  }
  if (!is_current()) return ConnectionUpdate::failed("cancelled", text::kUpdateCancelled);
  if (update.ok) {
    json state = newest(engine_status(), update.identity);
    lay_over(state, json{{"connected", true},
                         {"connecting", false},
                         {"status", "connected"},
                         {"routeMode", running_mode},
                         {"countryPreference", country_of(configuration)}});
    publish(std::move(state), epoch);
  }
  return update;
}

}  // namespace qv::helper

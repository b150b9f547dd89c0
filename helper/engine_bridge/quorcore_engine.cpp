/*
 * Drives one engine connection from plan to stop. prepare turns the configuration into inputs and
 * the engine's TUN plan. start resets the platform, readies a fresh socket binder, opens the TUN
 * descriptor, hands both to the engine, then wraps the returned handle in a runtime and checks the
 * exit country. status, set_route_mode and update_connection all go through that runtime, and a
 * null runtime_ means no connection runs. stop and a failed exit check tear down in the same
 * order: runtime, platform, interface address.
 */
#include "helper/engine_bridge/quorcore_engine.h"

#include "helper/engine_bridge/traffic_sample.h"
#include "helper/errors/daemon_error.h"
#include "helper/errors/exit_validation.h"
#include "helper/platform/platform_error.h"
#include "helper/protocol/constants.h"
#include "quorcore.h"

namespace qv::helper {

using nlohmann::json;

namespace {

DaemonError from_platform(const platform::PlatformError& error) {
  return DaemonError(error.domain(), error.code(), error.description());
}

// Returns the member under key, or the fallback when the key is absent. A present member of
// another type comes back as it is, so callers that need a type check it themselves, as status
// does for running.
json value_or(const json& document, const char* key, json fallback) {
  const auto found = document.find(key);
  return found == document.end() ? std::move(fallback) : *found;
}

}  // namespace

QuorCoreEngine::QuorCoreEngine(QuorCoreEngineSettings settings) : settings_(std::move(settings)) {}

// Stopping here stops the engine before the binder. The runtime's own destructor repeats the call
// without effect, because stop clears the handle first.
QuorCoreEngine::~QuorCoreEngine() {
  if (runtime_) runtime_->stop();
}

std::string QuorCoreEngine::core_version() { return "QuorCore " + std::to_string(kHelperBuild); }

StartPlan QuorCoreEngine::prepare(const ConfigurationReading& configuration) {
  EngineInputs inputs = make_engine_inputs(configuration, settings_.rule_package);
  platform::TunPlan tun = QuorCoreRuntime::plan(inputs);
  return {std::move(inputs), std::move(tun), nullptr};
}

json QuorCoreEngine::start(const Configuration& configuration, const StartPlan& prepared) {
  const EngineInputs& inputs = prepared.inputs;
  const platform::TunPlan& plan = prepared.tun;
  // Clears whatever an earlier attempt left on the platform before a new TUN is opened.
  settings_.platform->reset();

  // A new binder is made for each attempt. Until the runtime takes it over below, every failure
  // path must stop it here before throwing.
  std::unique_ptr<platform::SocketBinder> binder = settings_.make_binder();
  binder->start_monitoring();
  try {
    binder->wait_until_ready(settings_.binder_wait);
  } catch (const platform::PlatformError& error) {
    binder->stop();
    throw from_platform(error);
  }

  int32_t descriptor = -1;
  try {
    descriptor = settings_.platform->open_tun(plan);
  } catch (const platform::PlatformError& error) {
    binder->stop();
    throw from_platform(error);
  }

  // From here on the descriptor belongs to the engine, which closes it on failure.
  char* error_document = nullptr;
  // The binder's raw pointer is the callback context, so the binder must outlive the engine
  // connection. This is why the runtime stops the engine before the binder.
  const std::uint64_t handle = qc_runtime_start_connection_fd_cancellable(
      inputs.profile.c_str(), inputs.smart_pool.c_str(), inputs.options.c_str(), descriptor,
      platform::socket_binding_callback, binder.get(), 0, &error_document);
  // A zero handle means the start failed. The error document is decoded, then freed, and a
  // non-empty lastFailure from the binder is appended between the two socket-binding note texts.
  // The platform is then reset and the binder stopped before the throw.
  if (handle == 0) {
    std::string message = QuorCoreRuntime::decode_error(error_document);
    qc_string_free(error_document);
    const json diagnostics = binder->diagnostics();
    const json last_failure = value_or(diagnostics, "lastFailure", "");
    if (last_failure.is_string() && !last_failure.get_ref<const std::string&>().empty())
      message += std::string(text::kSocketBindingNoteOpen) + last_failure.get<std::string>() +
                 text::kSocketBindingNoteClose;
    settings_.platform->reset();
    binder->stop();
    throw runtime_error(message);
  }

  auto runtime = std::make_unique<QuorCoreRuntime>(handle, std::move(binder));
  // The binder installs the handler under its own lock and only while it runs.
  if (runtime->binder().begin_reporting([handle] { qc_runtime_network_changed(handle); }))
    qc_runtime_network_changed(handle);
  // runtime_ and the address are set before the exit check, so that the check and the status()
  // call at the end both see the running connection.
  runtime_ = std::move(runtime);
  interface_address_ = plan.ipv4_address;

  // Any exception from verify_exit undoes the whole start in the same steps as stop(), and is
  // rethrown unchanged.
  try {
    verify_exit(runtime_->status(), configuration.requested_exit_country());
  } catch (...) {
    runtime_->stop();
    runtime_.reset();
    settings_.platform->reset();
    interface_address_.clear();
    throw;
  }
  return status();
}

void QuorCoreEngine::stop() {
  if (runtime_) runtime_->stop();
  runtime_.reset();
  settings_.platform->reset();
  interface_address_.clear();
}

// Maps the engine's document to the daemon's field names with defaults. For example, a missing
// running gives coreReady false and a missing routeMode gives "rule". generation is copied only
// when present, and sample only when traffic_sample yields one.
json QuorCoreEngine::status() {
  if (!runtime_) return json::object();
  const json document = runtime_->status();
  const json running = value_or(document, "running", false);
  json status = {
      {"engine", "quorcore"},
      {"coreVersion", core_version()},
      {"coreReady", running.is_boolean() ? running : json(false)},
      {"activeCandidateId", value_or(document, "candidateId", "")},
      {"exitCountryCode", value_or(document, "exitCountryCode", "")},
      {"routeMode", value_or(document, "routeMode", "rule")},
      {"quorCoreSocketBinding", runtime_->binder().diagnostics()},
      {"tcpSessionFailures", value_or(document, "tcpSessionFailures", 0)},
      {"tcpPolicyBlocks", value_or(document, "tcpPolicyBlocks", 0)},
  };
  if (const auto generation = document.find("generation"); generation != document.end())
    status["generation"] = *generation;
  if (auto sample = traffic_sample(interface_address_, settings_.sys_class_net)) status["sample"] = std::move(*sample);
  return status;
}

void QuorCoreEngine::set_route_mode(const std::string& mode) {
  // Only the exact texts "rule" and "global" reach the engine; "Global" throws
  // kRouteModeNotApplied. The same refusal follows when the engine returns false.
  if (!runtime_ || runtime_->handle() == 0 || (mode != "rule" && mode != "global") || !runtime_->set_route_mode(mode))
    throw daemon_error(text::kRouteModeNotApplied);
}

UpdateOutcome QuorCoreEngine::update_connection(const ConfigurationReading& configuration,
                                                UpdateCancellation& cancellation) {
  // Update failures are returned as outcomes and never thrown: not_running when there is no
  // runtime, and invalid_configuration with the input error's message.
  if (!runtime_) return UpdateOutcome::failed("not_running", text::kCoreNotReady);
  EngineInputs inputs;
  try {
    inputs = make_engine_inputs(configuration, settings_.rule_package);
  } catch (const std::exception& error) {
    return UpdateOutcome::failed("invalid_configuration", error.what());
  }
  // The handler keeps the engine's id registered for as long as the token may still use it.
  auto engine_cancellation = std::make_shared<StartCancellation>();
  // Cancelling the caller's token cancels the engine id that is passed to the runtime below.
  cancellation.install_handler([engine_cancellation] { engine_cancellation->cancel(); });

  UpdateOutcome update = runtime_->update_connection(inputs, engine_cancellation.get());
  if (!update.ok) return update;
  // Only candidateId, exitCountryCode and, when present, generation leave the engine's report,
  // renamed to the lifecycle's field names.
  const json& report = update.identity;
  json identity = {{"activeCandidateId", value_or(report, "candidateId", "")},
                   {"exitCountryCode", value_or(report, "exitCountryCode", "")}};
  if (const auto generation = report.find("generation"); generation != report.end())
    identity["generation"] = *generation;
  return UpdateOutcome::applied(std::move(identity));
}

}  // namespace qv::helper

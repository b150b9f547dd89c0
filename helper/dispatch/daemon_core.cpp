/*
 * Implements the daemon core: each request is passed straight to the dispatcher, which calls back
 * into lifecycle(), network_clean() and resolver_rebuilt(). The tunnel lifecycle is built lazily
 * under build_mutex_ on the first request that needs it. The embedded rule pack is installed into
 * the store under root_prefix first. Then either the test engine factory or the engine bridge
 * wrapped in a RulePackKeeper becomes the lifecycle's engine. owner_gone() and shutdown() act only
 * on a lifecycle that is already built and never build one.
 */
#include "helper/dispatch/daemon_core.h"

#include <unistd.h>

#include "helper/dispatch/rule_pack_keeper.h"
#include "helper/engine_bridge/quorcore_engine.h"
#include "helper/rules/bundled_pack.h"
#include "helper/rules/rule_store.h"

namespace qv::helper {

DaemonCore::DaemonCore(DaemonCoreSettings settings)
    : settings_(std::move(settings)), dispatcher_(*this, settings_.log) {
  // An empty span means no pack was given, so the bundled pack is substituted before any install
  // is tried.
  if (settings_.embedded_pack.empty()) settings_.embedded_pack = rules::bundled_pack();
  // Defaults to the process's real uid; tests pass a function they can switch between root and
  // non-root.
  if (!settings_.real_uid) settings_.real_uid = [] { return ::getuid(); };
}

DaemonCore::~DaemonCore() = default;

TunnelLifecycle& DaemonCore::lifecycle() {
  std::lock_guard lock(build_mutex_);
  if (lifecycle_) return *lifecycle_;
  // A failure is not kept: the next request installs again.
  const rules::RuleStore store(settings_.root_prefix);
  // If install throws, lifecycle_ stays null and the lock is released by the guard, so the next
  // call repeats the whole install.
  const std::string installed = store.install(settings_.embedded_pack, settings_.real_uid());
  std::unique_ptr<TunnelEngine> engine;
  if (settings_.make_engine) {
    engine = settings_.make_engine(installed);
  } else {
    QuorCoreEngineSettings bridge;
    bridge.platform = settings_.platform;
    bridge.make_binder = settings_.make_binder;
    // The lambda holds its own copies of store and installed, so the engine's pack chooser keeps
    // working after this frame returns.
    bridge.rule_package = [store, installed](const Configuration& configuration) {
      return store.select(configuration, installed);
    };
    engine = std::make_unique<RulePackKeeper>(std::make_unique<QuorCoreEngine>(std::move(bridge)), store);
  }
  lifecycle_ = std::make_unique<TunnelLifecycle>(std::move(engine));
  return *lifecycle_;
}

TunnelLifecycle* DaemonCore::existing_lifecycle() {
  std::lock_guard lock(build_mutex_);
  return lifecycle_.get();
}

// With no platform set there is nothing in place to undo, so the network counts as clean and
// resolver_rebuilt reports false.
bool DaemonCore::network_clean() const { return settings_.platform == nullptr || settings_.platform->clean(); }

bool DaemonCore::resolver_rebuilt() const {
  return settings_.platform != nullptr && settings_.platform->resolver_rebuilt();
}

void DaemonCore::request(std::string text, uint32_t peer_euid, uint64_t id, Reply reply) {
  dispatcher_.handle(text, peer_euid, id, std::move(reply));
}

void DaemonCore::owner_gone() {
  if (TunnelLifecycle* lifecycle = existing_lifecycle()) lifecycle->owner_left();
}

void DaemonCore::shutdown(std::function<void()> done) {
  TunnelLifecycle* lifecycle = existing_lifecycle();
  if (!lifecycle) {
    // Nothing was ever started through us; the platform may still hold settings of a crashed run.
    if (done) done();
    return;
  }
  lifecycle->stop(std::move(done));
}

}  // namespace qv::helper

// The tunnel lifecycle over the engine bridge and the real libquorcore.so: a
// REALITY test server on the host namespace's loopback, the tunnel on a TUN
// device of a client namespace, kernel clients inside it. The platform and the
// socket binder are in-process stand-ins: the platform hands over the road's
// TUN descriptor (later starts get a datagram socket pair), the binder binds
// every engine socket to the host's loopback as the Linux binder would bind
// it to the physical interface.

#include <dirent.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "helper/engine_bridge/quorcore_engine.h"
#include "helper/lifecycle/tunnel_lifecycle.h"
#include "helper/platform/platform_error.h"
#include "road/road_fixture.h"

namespace qv::helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LoopbackBinder : public platform::SocketBinder {
 public:
  void start_monitoring() override { started_ = true; }
  void wait_until_ready(std::chrono::duration<double>) override {}
  bool bind(int32_t fd) override {
    if (stopped_) return false;
    const bool bound = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0;
    (bound ? successes_ : failures_).fetch_add(1);
    return bound;
  }
  bool begin_reporting(std::function<void()>) override { return false; }
  json diagnostics() const override {
    return {{"interfaceName", "lo"}, {"successfulBindings", successes_.load()}, {"failedBindings", failures_.load()},
            {"lastFailure", ""}};
  }
  void stop() override { stopped_ = true; }

 private:
  std::atomic<bool> started_{false}, stopped_{false};
  std::atomic<int> successes_{0}, failures_{0};
};

class RoadPlatform : public platform::NetworkPlatform {
 public:
  explicit RoadPlatform(qc::road::RoadWorld& world) : world_(world) {}
  ~RoadPlatform() override { reset(); }
  int32_t open_tun(const platform::TunPlan& plan) override {
    std::lock_guard lock(mutex_);
    plans.push_back(plan);
    clean_ = false;
    const int tun = world_.take_tun_fd();
    if (tun >= 0) return tun;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) throw platform::PlatformError::daemon("pair");
    kept_ = pair[1];
    return pair[0];
  }
  void reset() noexcept override {
    std::lock_guard lock(mutex_);
    ++resets;
    if (kept_ >= 0) ::close(kept_);
    kept_ = -1;
    clean_ = true;
  }
  bool clean() const noexcept override {
    std::lock_guard lock(mutex_);
    return clean_;
  }
  void restore_leftovers() noexcept override {}

  std::vector<platform::TunPlan> plans;
  int resets = 0;

 private:
  qc::road::RoadWorld& world_;
  mutable std::mutex mutex_;
  int kept_ = -1;
  bool clean_ = true;
};

// Whether a thread of this process has a name starting with "quorcore-" (an engine connection's).
bool engine_thread_runs() {
  bool found = false;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string line;
      std::getline(comm, line);
      found = found || line.rfind("quorcore-", 0) == 0;
    }
    ::closedir(dir);
  }
  return found;
}

template <typename T>
T wait_for(std::future<T>& future) {
  if (future.wait_for(90s) != std::future_status::ready) throw std::runtime_error("completion never came");
  return future.get();
}

class LifecycleRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    world_ = std::make_unique<qc::road::RoadWorld>();
    world_->add_reality("r1");
    platform_ = std::make_unique<RoadPlatform>(*world_);
    QuorCoreEngineSettings settings;
    settings.platform = platform_.get();
    settings.make_binder = [] { return std::make_unique<LoopbackBinder>(); };
    settings.rule_package = [this](const Configuration&) { return world_->pack_path(); };
    // Built on this thread, inside the host namespace: the worker and the engine's threads live there.
    lifecycle_ = std::make_unique<TunnelLifecycle>(std::make_unique<QuorCoreEngine>(std::move(settings)));
  }
  void TearDown() override {
    lifecycle_.reset();
    platform_.reset();
    world_.reset();
  }

  json configuration(const std::string& mode = "rule", const std::string& country = "", int mtu = 0) const {
    std::string pool = qc::road::RoadWorld::smart_pool(
        json::parse(R"([{"tag":"main","candidateIds":["r1"],"default":true}])"));
    if (mtu != 0) {
      json doc = json::parse(pool);
      doc["quorCore"]["tun"]["mtu"] = mtu;
      pool = doc.dump();
    }
    return {{"profile", world_->profile({"r1"})}, {"smartPool", pool}, {"routeMode", mode},
            {"countryPreference", country}, {"clientUID", 1000}};
  }
  std::string start(const json& c) {
    std::promise<std::string> done;
    auto future = done.get_future();
    lifecycle_->start(read_configuration(c), [&done](std::optional<DaemonError> error) { done.set_value(error ? error->what() : ""); });
    return wait_for(future);
  }
  json refresh() {
    std::promise<json> done;
    auto future = done.get_future();
    lifecycle_->refresh([&done](json state) { done.set_value(std::move(state)); });
    return wait_for(future);
  }
  std::string route(const std::string& mode) {
    std::promise<std::string> done;
    auto future = done.get_future();
    lifecycle_->set_route_mode(mode, [&done](std::optional<DaemonError> e) { done.set_value(e ? e->what() : ""); });
    return wait_for(future);
  }
  UpdateOutcome update(const json& c) {
    std::promise<UpdateOutcome> done;
    auto future = done.get_future();
    lifecycle_->update_connection(read_configuration(c), [&done](UpdateOutcome u) { done.set_value(std::move(u)); });
    return wait_for(future);
  }
  void stop() {
    std::promise<void> done;
    auto future = done.get_future();
    lifecycle_->stop([&done] { done.set_value(); });
    wait_for(future);
  }

  std::unique_ptr<qc::road::RoadWorld> world_;
  std::unique_ptr<RoadPlatform> platform_;
  std::unique_ptr<TunnelLifecycle> lifecycle_;
};

TEST_F(LifecycleRoad, StartStatusRouteUpdateAndStopOnTheRealEngine) {
  ASSERT_EQ(start(configuration("rule", " de ")), "");
  const json state = lifecycle_->state();
  EXPECT_EQ(state["status"], "connected") << state.dump();
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["engine"], "quorcore");
  EXPECT_EQ(state["coreReady"], true);
  EXPECT_EQ(state["activeCandidateId"], "r1");
  EXPECT_EQ(state["exitCountryCode"], "DE");
  EXPECT_EQ(state["routeMode"], "rule");
  EXPECT_EQ(state["countryPreference"], " de ") << "as sent; the check trimmed it like the engine's input";
  EXPECT_EQ(state["coreVersion"], "QuorCore 206");
  EXPECT_TRUE(state["generation"].is_number_integer());
  EXPECT_EQ(state["quorCoreSocketBinding"]["interfaceName"], "lo");
  EXPECT_GE(state["quorCoreSocketBinding"].value("successfulBindings", 0), 1);
  EXPECT_FALSE(platform_->clean());
  ASSERT_EQ(platform_->plans.size(), 1u);
  EXPECT_EQ(platform_->plans[0].candidate_id, "r1");

  // Traffic through the tunnel the lifecycle started.
  EXPECT_EQ(world_->http_get("a.test"), "sink");
  EXPECT_EQ(world_->http_get("direct.test"), "direct");

  // Status merges the engine's fresh document.
  const json refreshed = refresh();
  EXPECT_EQ(refreshed["status"], "connected");
  EXPECT_TRUE(refreshed["tcpSessionFailures"].is_number_integer());
  EXPECT_TRUE(refreshed["tcpPolicyBlocks"].is_number_integer());

  // Route mode reaches the engine's router.
  EXPECT_EQ(route("global"), "");
  EXPECT_EQ(lifecycle_->state()["routeMode"], "global");
  EXPECT_EQ(refresh()["routeMode"], "global") << "the engine's own status agrees";
  EXPECT_EQ(route("Global"), "代理模式未生效，已保留原模式");
  EXPECT_EQ(lifecycle_->state()["routeMode"], "global");

  // Live updates: the daemon's check, the engine's refusal and an applied one.
  json broken = configuration();
  broken["routeMode"] = "Rule";
  UpdateOutcome outcome = update(broken);
  EXPECT_EQ(outcome.code, "invalid_configuration");
  EXPECT_EQ(outcome.message, "连接配置不完整");
  json too_big = configuration();
  too_big["profile"] = std::string(70000, '#');
  outcome = update(too_big);
  EXPECT_EQ(outcome.code, "invalid_configuration");
  EXPECT_EQ(outcome.message, "QuorCore runtime configuration is invalid");
  outcome = update(configuration("rule", "", 1280));
  EXPECT_EQ(outcome.code, "restart_required") << outcome.message;
  EXPECT_EQ(outcome.message, "This change needs a new QuorCore connection");
  outcome = update(configuration("rule"));
  EXPECT_TRUE(outcome.ok) << outcome.code << ": " << outcome.message;
  EXPECT_EQ(lifecycle_->state()["routeMode"], "global") << "an update keeps the running mode";
  EXPECT_EQ(lifecycle_->state()["activeCandidateId"], "r1");
  EXPECT_EQ(world_->http_get("a.test"), "sink");

  // Stop: the engine's thread is gone, the platform reset, the state stopped.
  EXPECT_TRUE(engine_thread_runs()) << "the engine's connection thread runs while connected";
  stop();
  EXPECT_EQ(lifecycle_->state(), TunnelLifecycle::stopped_state());
  EXPECT_TRUE(platform_->clean());
  EXPECT_FALSE(engine_thread_runs()) << "stopped and joined before the stop completed";
  EXPECT_EQ(world_->http_get("a.test", 3), std::nullopt);
}

TEST_F(LifecycleRoad, ExitInAnotherCountryFailsTheStartAndLeavesNothingRunning) {
  // The REALITY server exits in DE; the user asked for US.
  const std::string failure = start(configuration("rule", "us"));
  EXPECT_FALSE(failure.empty());
  const json state = lifecycle_->state();
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["error"], failure);
  EXPECT_TRUE(platform_->clean());
  EXPECT_FALSE(engine_thread_runs());
  // desired stays: an update answers not_running, a route change is cancelled.
  EXPECT_EQ(update(configuration()).code, "not_running");
  EXPECT_EQ(route("global"), "连接已取消");
  // A later start on a fresh descriptor runs.
  ASSERT_EQ(start(configuration("rule", "DE")), "");
  EXPECT_EQ(lifecycle_->state()["exitCountryCode"], "DE");
  stop();
}

}  // namespace
}  // namespace qv::helper

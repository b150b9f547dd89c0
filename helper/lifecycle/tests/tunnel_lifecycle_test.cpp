// The lifecycle's ordering rules against a fake engine whose calls can be held
// on latches, so every race of interest is arranged deterministically.

#include "helper/lifecycle/tunnel_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
// Bounds every wait in these tests, so a broken ordering fails after 30 seconds instead of hanging
// the run.
constexpr auto kBound = 30s;

// A latch a fake engine call waits on until the test opens it.
class Gate {
 public:
  // Records that the call arrived and wakes wait_entered, then blocks until open() is called or
  // kBound runs out; a gate opened earlier lets the call straight through.
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // False when no call reached the gate within kBound; tests wrap it in ASSERT_TRUE so they stop
  // before acting on a race that never formed.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Records each engine call by name under one mutex and can pause the next call of a given kind on
// a Gate, so a test can act while the worker sits inside the engine.
class FakeEngine : public TunnelEngine {
 public:
  // Calls in order: "input", "plan", "start", "stop", "status", "route:<mode>", "update".
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& call) {
    const auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }

  // The next call of that kind waits on the gate.
  std::shared_ptr<Gate> hold(const std::string& call) {
    // Gates for one kind queue up: each call of that kind takes the front one, and once the queue
    // is empty further calls run without waiting.
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(mutex_);
    gates_[call].push_back(gate);
    return gate;
  }

  // When set, the matching call throws a copy: prepare after recording its input, start after its
  // gate and on_start, set_route_mode after recording the mode.
  std::optional<DaemonError> fail_input, fail_start, fail_route;
  // Answered by start and, while running_ is true, by status; tests edit it between calls to
  // change what a later refresh sees.
  json running_status = {{"engine", "quorcore"}, {"coreReady", true}, {"activeCandidateId", "a"},
                         {"exitCountryCode", "DE"}, {"generation", 1}};
  // What an update answers when its token was not cancelled; its generation 2 is newer than
  // running_status's 1, so its identity is the one kept.
  UpdateOutcome next_update = UpdateOutcome::applied({{"activeCandidateId", "b"}, {"exitCountryCode", "US"}, {"generation", 2}});
  std::function<void()> on_start;  // runs inside start, before it answers
  std::atomic<bool> throw_from_status{false}, throw_from_update{false};
  // Whether cancelling an update's token releases its held engine call at once.
  std::atomic<bool> cancel_opens_gate{true};
  // Counts how often a cancellation ran the handler that update_connection installed.
  std::atomic<int> cancel_handler_runs{0};

  // Splits into two holdable steps, "input" then "plan", so a test can pause a check before or
  // after the configuration is read. The plan's hold is owned only through the returned plan;
  // plans_made_ keeps a weak_ptr, so expiry shows when the lifecycle released it.
  StartPlan prepare(const ConfigurationReading& configuration) override {
    pass("input");
    {
      std::lock_guard lock(mutex_);
      inputs_.push_back(to_json(configuration.configuration));
      // Throws only after the input is recorded, so a failed check still appears in inputs().
      if (fail_input) throw *fail_input;
    }
    pass("plan");
    auto hold = std::make_shared<int>(0);
    {
      std::lock_guard lock(mutex_);
      plans_made_.push_back(hold);
    }
    // The plan carries the configuration's profile, which start compares with the configuration it
    // receives to spot a plan from another check.
    return {{configuration.configuration.profile, "", "{}"}, {}, std::move(hold)};
  }
  // Before its gate, records the plan it was handed, the newest plan prepare had made and whether
  // the profiles agree, so the tests can prove each start ran from its own check's plan.
  json start(const Configuration& configuration, const StartPlan& plan) override {
    {
      std::lock_guard lock(mutex_);
      started_from_.push_back(plan.hold.get());
      started_plans_.push_back(plans_made_.empty() ? nullptr : plans_made_.back().lock().get());
      started_profiles_.push_back(plan.inputs.profile == configuration.profile ? configuration.profile : "mixed up");
    }
    pass("start");
    // Runs after the gate opened but before running_ is set, so a hook reading the lifecycle's
    // state still sees it connecting.
    if (on_start) on_start();
    if (fail_start) throw *fail_start;
    std::lock_guard lock(mutex_);
    // Set only when start did not throw, so after a failed start status() answers an empty object.
    running_ = true;
    return running_status;
  }
  void stop() override {
    pass("stop");
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  json status() override {
    pass("status");
    if (throw_from_status) throw std::runtime_error("status unreadable");
    std::lock_guard lock(mutex_);
    return running_ ? running_status : json::object();
  }
  void set_route_mode(const std::string& mode) override {
    pass("route:" + mode);
    if (fail_route) throw *fail_route;
  }
  // Takes its gate directly instead of through pass, because the cancellation handler must be
  // installed before it waits. When install_handler returns true the token was already cancelled
  // and the wait is skipped; otherwise a cancel opens the gate if cancel_opens_gate allows.
  UpdateOutcome update_connection(const ConfigurationReading&, UpdateCancellation& cancellation) override {
    std::shared_ptr<Gate> gate = take_gate("update");
    record("update");
    if (throw_from_update) throw std::runtime_error("update broke");
    // As the bridge does: cancelling the token ends the engine's wait.
    bool cancelled_now = false;
    if (gate)
      cancelled_now = cancellation.install_handler([this, gate] {
        ++cancel_handler_runs;
        if (cancel_opens_gate) gate->open();
      });
    if (gate && !cancelled_now) gate->pass();
    // A cancelled token gives this engine-side cancelled outcome, whose message differs from the
    // one the lifecycle makes for an update that never reached the engine.
    if (cancellation.cancelled()) return UpdateOutcome::failed("cancelled", "QuorCore connection update was cancelled");
    return next_update;
  }

  std::vector<json> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  // Every plan prepare made (weakly: the lifecycle owns them), and what each start ran from.
  std::vector<std::weak_ptr<const void>> plans_made() {
    std::lock_guard lock(mutex_);
    return plans_made_;
  }
  // The plan each start was handed, and the newest plan prepare had made by then.
  std::vector<const void*> started_from() {
    std::lock_guard lock(mutex_);
    return started_from_;
  }
  const void* started_plan(std::size_t i) {
    std::lock_guard lock(mutex_);
    return started_plans_.at(i);
  }
  std::vector<std::string> started_profiles() {
    std::lock_guard lock(mutex_);
    return started_profiles_;
  }

 private:
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::shared_ptr<Gate> take_gate(const std::string& call) {
    std::lock_guard lock(mutex_);
    auto& queue = gates_[call];
    if (queue.empty()) return nullptr;
    auto gate = queue.front();
    queue.pop_front();
    return gate;
  }
  // Takes the gate and records the call before waiting, and waits outside mutex_, so calls()
  // already shows the held call and other threads can still use the engine.
  void pass(const std::string& call) {
    auto gate = take_gate(call);
    record(call);
    if (gate) gate->pass();
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<json> inputs_;
  std::vector<std::weak_ptr<const void>> plans_made_;
  std::vector<const void*> started_from_;
  std::vector<const void*> started_plans_;
  std::vector<std::string> started_profiles_;
  std::map<std::string, std::deque<std::shared_ptr<Gate>>> gates_;
  bool running_ = false;
};

// Catches one completion and the thread it ran on.
template <typename T>
class Caught {
 public:
  // Captures this, so the Caught must outlive the lifecycle's use of the callback; a second
  // completion overwrites the value and raises calls_.
  std::function<void(T)> callback() {
    return [this](T value) {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      thread_ = std::this_thread::get_id();
      ++calls_;
      done_.notify_all();
    };
  }
  // Waits up to kBound for the first completion and throws if none came, so a lost completion
  // fails the test rather than hanging it.
  const T& get() {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, kBound, [&] { return calls_ > 0; })) throw std::runtime_error("completion never came");
    return *value_;
  }
  bool arrived() {
    std::lock_guard lock(mutex_);
    return calls_ > 0;
  }
  std::thread::id thread() {
    get();
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<T> value_;
  std::thread::id thread_;
  int calls_ = 0;
};

using StartResult = Caught<std::optional<DaemonError>>;
// Empty text means success, so tests compare a start's answer with "".
std::string text_of(const std::optional<DaemonError>& error) { return error ? error->what() : ""; }

// One-shot signal for completions without a value; calling set_value on the promise a second time
// would throw std::future_error.
class Done {
 public:
  std::function<void()> callback() {
    return [this] { promise_.set_value(); };
  }
  bool wait() { return future_.wait_for(kBound) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::future<void> future_ = promise_.get_future();
};

// countryPreference is added only for a non-null argument, so the default case leaves the key out
// entirely.
ConfigurationReading configuration(const std::string& profile, const std::string& mode = "rule",
                                   json country = nullptr) {
  json c = {{"profile", profile}, {"smartPool", ""}, {"routeMode", mode}};
  if (!country.is_null()) c["countryPreference"] = country;
  return read_configuration(c);
}

class LifecycleRaces : public ::testing::Test {
 protected:
  // The lifecycle owns the engine; engine_ only borrows it and stays valid as long as lifecycle_
  // lives.
  LifecycleRaces() {
    auto engine = std::make_unique<FakeEngine>();
    engine_ = engine.get();
    lifecycle_ = std::make_unique<TunnelLifecycle>(std::move(engine));
  }
  // Starts and waits; answers the completion's text.
  std::string start_and_wait(const ConfigurationReading& c) {
    StartResult result;
    lifecycle_->start(c, result.callback());
    return text_of(result.get());
  }
  std::string status() { return lifecycle_->state().value("status", ""); }
  // Returns once every work item queued so far has run (the worker is FIFO).
  void drain() {
    StartResult behind;
    lifecycle_->set_route_mode("rule", behind.callback());
    behind.get();
  }

  FakeEngine* engine_;
  std::unique_ptr<TunnelLifecycle> lifecycle_;
};

TEST_F(LifecycleRaces, StartChecksStopsStartsAndPublishesTheEngineStatus) {
  EXPECT_EQ(lifecycle_->state(), TunnelLifecycle::stopped_state());
  EXPECT_EQ(start_and_wait(configuration("A", "global", " jp ")), "");
  // Each start reads and plans before touching the engine, then stops whatever may run and only
  // then starts, even on the first connect.
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"input", "plan", "stop", "start"}));
  const json state = lifecycle_->state();
  // The state merges the connected flags and the requested route and country, kept verbatim as "
  // jp ", with every key of the engine's status.
  EXPECT_EQ(state, (json{{"connected", true}, {"connecting", false}, {"status", "connected"}, {"engine", "quorcore"},
                         {"routeMode", "global"}, {"countryPreference", " jp "}, {"coreReady", true},
                         {"activeCandidateId", "a"}, {"exitCountryCode", "DE"}, {"generation", 1}}));
  // Without routeMode and countryPreference in the configuration: "rule" and "".
  json bare = {{"profile", "B"}};
  EXPECT_EQ(start_and_wait(read_configuration(bare)), "");
  EXPECT_EQ(lifecycle_->state()["routeMode"], "rule");
  EXPECT_EQ(lifecycle_->state()["countryPreference"], "");
}

TEST_F(LifecycleRaces, EachStartRunsFromThePlanItsCheckMadeAndDropsItBeforeAnswering) {
  // Whether every plan made so far is gone when the completion runs: what a
  // plan holds (a rule-pack copy) must be gone before anyone hears of the start.
  const auto start_checking = [this](const ConfigurationReading& c) {
    std::promise<std::pair<std::string, bool>> answered;
    // answered is captured by reference; the future.get() below keeps this frame alive until
    // set_value has run.
    lifecycle_->start(c, [this, &answered](std::optional<DaemonError> error) {
      bool all_dropped = true;
      for (const auto& plan : engine_->plans_made()) all_dropped = all_dropped && plan.expired();
      answered.set_value({text_of(error), all_dropped});
    });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(kBound), std::future_status::ready) << "the start never completed";
    return future.get();
  };
  EXPECT_EQ(start_checking(configuration("A")), std::make_pair(std::string(), true));
  EXPECT_EQ(start_checking(configuration("B")), std::make_pair(std::string(), true));
  const auto made = engine_->plans_made();
  const auto started = engine_->started_from();
  ASSERT_EQ(made.size(), 2u) << "one plan per start";
  ASSERT_EQ(started.size(), 2u);
  // Compares each start's plan with the newest plan prepare had made by then, proving start ran
  // from the plan of its own check.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(started[i], engine_->started_plan(i)) << "start " << i;
  EXPECT_EQ(engine_->started_profiles(), (std::vector<std::string>{"A", "B"}));

  // A failed engine start and a start made obsolete after its check drop their plans too.
  engine_->fail_start = runtime_error("QuorCore startup timed out");
  EXPECT_EQ(start_checking(configuration("C")), std::make_pair(std::string("QuorCore startup timed out"), true));
  engine_->fail_start.reset();
  // Holding "plan" parks start D inside its check, so the stop below is posted while D is still on
  // its way.
  auto held = engine_->hold("plan");
  std::pair<std::string, bool> obsolete;
  // start_checking blocks until the completion, so it runs on its own thread while this thread
  // posts the stop.
  std::thread starter([&] { obsolete = start_checking(configuration("D")); });
  ASSERT_TRUE(held->wait_entered());
  Done stopped;
  lifecycle_->stop(stopped.callback());
  held->open();
  starter.join();
  // D answers with cancelled_error's text and its plan is already released, although no engine
  // start ran from it.
  EXPECT_EQ(obsolete, std::make_pair(std::string("连接已取消"), true));
  ASSERT_TRUE(stopped.wait());
  // Four plans (A to D) but three engine starts: D's check ran yet its start was skipped.
  EXPECT_EQ(engine_->plans_made().size(), 4u);
  EXPECT_EQ(engine_->count("start"), 3u);
}

TEST_F(LifecycleRaces, StartThenStopBeforeItsTurnNeverCallsTheEngineForTheStart) {
  // The first stop is held inside the engine so the start and the second stop queue behind it.
  auto held = engine_->hold("stop");
  Done first_stop;
  lifecycle_->stop(first_stop.callback());
  ASSERT_TRUE(held->wait_entered());
  StartResult start;
  lifecycle_->start(configuration("A"), start.callback());
  // Phases change at once on the calling thread: connecting on start, disconnecting on the later
  // stop, before the worker reaches either.
  EXPECT_EQ(status(), "connecting");
  Done second_stop;
  lifecycle_->stop(second_stop.callback());
  EXPECT_EQ(status(), "disconnecting");
  held->open();
  // The start was overtaken by a newer stop, so it answers with cancelled_error's text and never
  // calls prepare or start.
  EXPECT_EQ(text_of(start.get()), "连接已取消");
  ASSERT_TRUE(second_stop.wait());
  EXPECT_EQ(engine_->count("input"), 0u);
  EXPECT_EQ(engine_->count("start"), 0u);
  EXPECT_EQ(lifecycle_->state(), TunnelLifecycle::stopped_state());
}

TEST_F(LifecycleRaces, StopThenStartNeverPublishesTheStopsStoppedState) {
  // The stop's work is held inside the engine while a newer start is queued behind it.
  auto held = engine_->hold("stop");
  Done stopped;
  lifecycle_->stop(stopped.callback());
  ASSERT_TRUE(held->wait_entered());
  EXPECT_EQ(status(), "disconnecting");
  auto start_held = engine_->hold("input");
  StartResult start;
  lifecycle_->start(configuration("A"), start.callback());
  std::string seen_when_starting;
  // Installed before the stop is released; the start is held at "input", so this hook runs only
  // later, from inside the engine's start.
  engine_->on_start = [&] { seen_when_starting = status(); };
  held->open();
  ASSERT_TRUE(stopped.wait());
  ASSERT_TRUE(start_held->wait_entered());
  // The finished stop is older than the queued start, so its stopped result is not published.
  EXPECT_EQ(status(), "connecting") << "the stop's result is stale";
  start_held->open();
  EXPECT_EQ(text_of(start.get()), "");
  EXPECT_EQ(seen_when_starting, "connecting");
  EXPECT_EQ(status(), "connected");
}

TEST_F(LifecycleRaces, SecondStartWhileTheFirstIsInsideTheEngineStopsTheFirstAgain) {
  // The first start is held inside the engine's start while a second start is queued.
  auto held = engine_->hold("start");
  StartResult first, second;
  lifecycle_->start(configuration("A", "rule"), first.callback());
  ASSERT_TRUE(held->wait_entered());
  lifecycle_->start(configuration("B", "global"), second.callback());
  held->open();
  EXPECT_EQ(text_of(first.get()), "连接已取消");
  EXPECT_EQ(text_of(second.get()), "");
  // After the first start leaves the engine it is stopped again, then the second runs its own
  // input, plan, stop and start.
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"input", "plan", "stop", "start", "stop", "input", "plan",
                                                        "stop", "start"}));
  EXPECT_EQ(lifecycle_->state()["routeMode"], "global");
  EXPECT_EQ(lifecycle_->state()["status"], "connected");
}

TEST_F(LifecycleRaces, FailedCheckLeavesTheRunningConnectionAndFailsTheRequest) {
  ASSERT_EQ(start_and_wait(configuration("A", "global", "DE")), "");
  engine_->fail_input = daemon_error("连接配置不完整");
  EXPECT_EQ(start_and_wait(configuration("B", "rule")), "连接配置不完整");
  const json state = lifecycle_->state();
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["status"], "connected");
  EXPECT_EQ(state["routeMode"], "global") << "the running configuration's";
  EXPECT_EQ(state["countryPreference"], "DE");
  // A failed check while something runs adds no error to the state.
  EXPECT_FALSE(state.contains("error"));
  EXPECT_EQ(engine_->count("stop"), 1u) << "only the first start's clean slate";
  EXPECT_EQ(engine_->count("start"), 1u);
}

TEST_F(LifecycleRaces, FailedStartKeepsDesiredSoUpdatesAnswerNotRunningAndRouteChangesCancelled) {
  // A failing engine start is followed by a stop, and the state becomes failed with the error text
  // and no route or country.
  engine_->fail_start = runtime_error("QuorCore startup timed out");
  EXPECT_EQ(start_and_wait(configuration("A")), "QuorCore startup timed out");
  EXPECT_EQ(lifecycle_->state(), (json{{"connected", false}, {"connecting", false}, {"status", "failed"},
                                       {"error", "QuorCore startup timed out"}, {"engine", "quorcore"}}));
  EXPECT_EQ(engine_->calls(), (std::vector<std::string>{"input", "plan", "stop", "start", "stop"}));

  Caught<UpdateOutcome> update;
  lifecycle_->update_connection(configuration("B"), update.callback());
  EXPECT_EQ(update.get().code, "not_running");
  EXPECT_EQ(update.get().message, "VPN 未连接");
  StartResult route;
  lifecycle_->set_route_mode("global", route.callback());
  // A route change with nothing connected answers with cancelled_error's text.
  EXPECT_EQ(text_of(route.get()), "连接已取消");
  EXPECT_EQ(engine_->count("update"), 0u);
  EXPECT_EQ(status(), "failed");

  // A failed check with nothing running reports failed as well.
  engine_->fail_start.reset();
  // With nothing running, a failed check also leaves status failed and the error text in the
  // state, unlike the connected case in the test above.
  engine_->fail_input = daemon_error("所选地区没有可用线路");
  EXPECT_EQ(start_and_wait(configuration("C")), "所选地区没有可用线路");
  EXPECT_EQ(lifecycle_->state()["error"], "所选地区没有可用线路");
  EXPECT_EQ(status(), "failed");
}

// The owner's departure stops what runs or is on its way. When nothing runs,
// nobody reads a stopping phase, not even for a moment, and the engine is not
// asked to stop what it does not run.
TEST_F(LifecycleRaces, OwnerLeavingStopsOnlyWhatRunsOrIsOnItsWay) {
  lifecycle_->owner_left();
  EXPECT_EQ(lifecycle_->state(), TunnelLifecycle::stopped_state()) << "stopped stays stopped";
  drain();
  EXPECT_EQ(engine_->count("stop"), 0u);

  engine_->fail_start = runtime_error("QuorCore startup timed out");
  EXPECT_EQ(start_and_wait(configuration("A")), "QuorCore startup timed out");
  engine_->fail_start.reset();
  // Counted after the failure's own cleanup stop, so the check below sees only stops that
  // owner_left adds.
  const std::size_t stops_after_failure = engine_->count("stop");
  lifecycle_->owner_left();
  EXPECT_EQ(lifecycle_->state(), TunnelLifecycle::stopped_state()) << "a failed start leaves nothing to stop";
  drain();
  EXPECT_EQ(engine_->count("stop"), stops_after_failure);

  // Connected: "disconnecting" until the engine has stopped, then "stopped".
  ASSERT_EQ(start_and_wait(configuration("B")), "");
  auto held = engine_->hold("stop");
  lifecycle_->owner_left();
  ASSERT_TRUE(held->wait_entered());
  EXPECT_EQ(status(), "disconnecting");
  held->open();
  drain();
  EXPECT_EQ(lifecycle_->state(), TunnelLifecycle::stopped_state());

  // Connecting: the start inside the engine is cancelled and stopped again.
  auto held_start = engine_->hold("start");
  StartResult start;
  lifecycle_->start(configuration("C"), start.callback());
  ASSERT_TRUE(held_start->wait_entered());
  // The phase turns to disconnecting on the calling thread before the held start returns.
  lifecycle_->owner_left();
  EXPECT_EQ(status(), "disconnecting");
  held_start->open();
  EXPECT_EQ(text_of(start.get()), "连接已取消");
  drain();
  EXPECT_EQ(lifecycle_->state(), TunnelLifecycle::stopped_state());
  EXPECT_EQ(engine_->calls().back(), "stop");
}

TEST_F(LifecycleRaces, StatusAnswersAtOnceUnlessConnectedAndNoUpdateRuns) {
  // Stopped: at once, on the caller's thread.
  Caught<json> stopped;
  // Stopped answers synchronously, so the callback ran before refresh returned, on the test
  // thread.
  lifecycle_->refresh(stopped.callback());
  EXPECT_EQ(stopped.thread(), std::this_thread::get_id());
  EXPECT_EQ(stopped.get()["status"], "stopped");

  // Failed: at once.
  engine_->fail_start = runtime_error("QuorCore runtime setup failed");
  start_and_wait(configuration("A"));
  Caught<json> failed;
  lifecycle_->refresh(failed.callback());
  EXPECT_EQ(failed.thread(), std::this_thread::get_id());
  EXPECT_EQ(failed.get()["status"], "failed");
  engine_->fail_start.reset();

  // Connected: the engine's fresh values win, on the worker.
  ASSERT_EQ(start_and_wait(configuration("A")), "");
  engine_->running_status["tcpSessionFailures"] = 5;
  engine_->running_status["exitCountryCode"] = "FR";
  Caught<json> connected;
  lifecycle_->refresh(connected.callback());
  EXPECT_NE(connected.thread(), std::this_thread::get_id());
  EXPECT_EQ(connected.get()["tcpSessionFailures"], 5);
  EXPECT_EQ(connected.get()["exitCountryCode"], "FR");
  EXPECT_EQ(lifecycle_->state()["exitCountryCode"], "FR");

  // An update runs: the stored state at once, the engine is not asked.
  auto held = engine_->hold("update");
  Caught<UpdateOutcome> update;
  lifecycle_->update_connection(configuration("B"), update.callback());
  ASSERT_TRUE(held->wait_entered());
  const std::size_t status_calls = engine_->count("status");
  Caught<json> during;
  lifecycle_->refresh(during.callback());
  EXPECT_EQ(during.thread(), std::this_thread::get_id());
  EXPECT_EQ(engine_->count("status"), status_calls);
  held->open();
  EXPECT_TRUE(update.get().ok);
}

TEST_F(LifecycleRaces, NewerUpdatesCancelOlderOnesAndTheNewestRuns) {
  ASSERT_EQ(start_and_wait(configuration("A", "global")), "");
  engine_->cancel_opens_gate = false;  // U1 stays inside the engine until both newer updates are queued
  auto held = engine_->hold("update");
  Caught<UpdateOutcome> first, second, third;
  lifecycle_->update_connection(configuration("U1"), first.callback());
  ASSERT_TRUE(held->wait_entered());
  // Posting U2 cancels U1's token inside the engine; posting U3 cancels U2 while it is still
  // queued, so U2 never calls the engine.
  lifecycle_->update_connection(configuration("U2"), second.callback());
  lifecycle_->update_connection(configuration("U3", "rule", "US"), third.callback());
  EXPECT_EQ(engine_->cancel_handler_runs, 1) << "U2 cancelled U1 inside the engine";
  held->open();
  // U1 was cancelled inside the engine: the engine's own answer. U2 never reached it.
  EXPECT_EQ(first.get().code, "cancelled");
  EXPECT_EQ(first.get().message, "QuorCore connection update was cancelled");
  EXPECT_EQ(second.get().code, "cancelled");
  EXPECT_EQ(second.get().message, "连接操作已取消");
  ASSERT_TRUE(third.get().ok);
  EXPECT_EQ(engine_->count("update"), 2u);

  const json state = lifecycle_->state();
  // The update's generation 2 is newer than the start's 1, so its candidate and exit replace the
  // status's "a" and "DE".
  EXPECT_EQ(state["activeCandidateId"], "b") << "the update's identity over an older status";
  EXPECT_EQ(state["exitCountryCode"], "US");
  EXPECT_EQ(state["generation"], 2);
  EXPECT_EQ(state["routeMode"], "global") << "a live update never changes the routing mode";
  // countryPreference follows the update's configuration ("US") even though routeMode keeps the
  // running "global".
  EXPECT_EQ(state["countryPreference"], "US");
  // The stored configuration keeps the running mode too: a later status still says global.
  Caught<json> later;
  lifecycle_->refresh(later.callback());
  EXPECT_EQ(later.get()["routeMode"], "global");
}

TEST_F(LifecycleRaces, StartAndStopCancelTheActiveUpdate) {
  ASSERT_EQ(start_and_wait(configuration("A")), "");
  auto held = engine_->hold("update");
  Caught<UpdateOutcome> update;
  lifecycle_->update_connection(configuration("U"), update.callback());
  ASSERT_TRUE(held->wait_entered());
  Done stopped;
  // The stop cancels the update held inside the engine; the handler opens the gate, so the update
  // returns cancelled and the stop can run.
  lifecycle_->stop(stopped.callback());
  EXPECT_EQ(update.get().code, "cancelled");
  ASSERT_TRUE(stopped.wait());
  EXPECT_EQ(status(), "stopped");

  // An update while nothing runs.
  Caught<UpdateOutcome> idle;
  lifecycle_->update_connection(configuration("V"), idle.callback());
  EXPECT_EQ(idle.get().code, "not_running");
  EXPECT_EQ(idle.get().message, "VPN 未连接");
}

TEST_F(LifecycleRaces, FailedUpdatePublishesNothing) {
  ASSERT_EQ(start_and_wait(configuration("A")), "");
  const json before = lifecycle_->state();
  // A failed outcome from the engine must leave the published state exactly as before.
  engine_->next_update = UpdateOutcome::failed("restart_required", "This change needs a new QuorCore connection");
  Caught<UpdateOutcome> update;
  lifecycle_->update_connection(configuration("B"), update.callback());
  EXPECT_FALSE(update.get().ok);
  EXPECT_EQ(update.get().code, "restart_required");
  EXPECT_EQ(lifecycle_->state(), before);
}

TEST_F(LifecycleRaces, RouteModeChanges) {
  StartResult idle;
  // Before any start the route change is answered with cancelled_error's text.
  lifecycle_->set_route_mode("global", idle.callback());
  EXPECT_EQ(text_of(idle.get()), "连接已取消");

  ASSERT_EQ(start_and_wait(configuration("A", "rule")), "");
  StartResult applied;
  lifecycle_->set_route_mode("global", applied.callback());
  EXPECT_EQ(text_of(applied.get()), "");
  EXPECT_EQ(lifecycle_->state()["routeMode"], "global");

  engine_->fail_route = daemon_error("代理模式未生效，已保留原模式");
  StartResult refused;
  // The engine refuses this change, so its error is the answer and the published route stays
  // global.
  lifecycle_->set_route_mode("", refused.callback());
  EXPECT_EQ(text_of(refused.get()), "代理模式未生效，已保留原模式");
  EXPECT_EQ(lifecycle_->state()["routeMode"], "global");
  engine_->fail_route.reset();

  // A route change queued behind a newer start is obsolete.
  auto held = engine_->hold("start");
  StartResult restart, stale;
  lifecycle_->start(configuration("B", "rule"), restart.callback());
  ASSERT_TRUE(held->wait_entered());
  // Queued while start B is held inside the engine; start C, posted after it, makes it obsolete.
  lifecycle_->set_route_mode("global", stale.callback());
  StartResult newest_start;
  lifecycle_->start(configuration("C", "rule"), newest_start.callback());
  held->open();
  EXPECT_EQ(text_of(stale.get()), "连接已取消");
  EXPECT_EQ(text_of(newest_start.get()), "");
  // Only the earlier successful change reached the engine as route:global; the stale one was
  // answered without an engine call.
  EXPECT_EQ(engine_->count("route:global"), 1u);
}

TEST_F(LifecycleRaces, EngineFaultsNeverEndTheWorker) {
  ASSERT_EQ(start_and_wait(configuration("A")), "");
  engine_->throw_from_status = true;
  Caught<json> refreshed;
  lifecycle_->refresh(refreshed.callback());
  EXPECT_EQ(refreshed.get()["status"], "connected");
  engine_->throw_from_update = true;
  Caught<UpdateOutcome> update;
  lifecycle_->update_connection(configuration("B"), update.callback());
  // A throwing update becomes an internal_error outcome rather than escaping the worker.
  EXPECT_EQ(update.get().code, "internal_error");
  EXPECT_EQ(update.get().message, "QuorCore 更新连接失败");
  engine_->throw_from_status = false;
  EXPECT_EQ(start_and_wait(configuration("C")), "") << "the worker still runs";
}

// newest keeps the update's identity only when it is newer. With status generation 5, an update
// with 4 or 5 loses and one with 6 wins; the update also wins when either generation is missing,
// when its generation is not an integer, or when the status's is negative, as -1 against 0 shows.
// Other status keys, such as running, stay in the result.
TEST(LifecycleNewest, GenerationDecidesWhichIdentityStands) {
  const json status = {{"activeCandidateId", "s"}, {"exitCountryCode", "DE"}, {"generation", 5}, {"running", true}};
  struct Case {
    const char* name;
    json status;
    json identity;
    std::string candidate;
  };
  const Case cases[] = {
      {"status newer", status, {{"activeCandidateId", "u"}, {"generation", 4}}, "s"},
      {"status equal", status, {{"activeCandidateId", "u"}, {"generation", 5}}, "s"},
      {"update newer", status, {{"activeCandidateId", "u"}, {"generation", 6}}, "u"},
      {"update without generation", status, {{"activeCandidateId", "u"}}, "u"},
      {"status without generation", {{"activeCandidateId", "s"}}, {{"activeCandidateId", "u"}, {"generation", 1}}, "u"},
      {"generation not an integer", status, {{"activeCandidateId", "u"}, {"generation", "9"}}, "u"},
      {"negative status generation", {{"activeCandidateId", "s"}, {"generation", -1}},
       {{"activeCandidateId", "u"}, {"generation", 0}}, "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json merged = newest(c.status, c.identity);
    EXPECT_EQ(merged["activeCandidateId"], c.candidate);
    if (c.status.contains("running")) {
      EXPECT_EQ(merged["running"], true);
    }
  }
}

}  // namespace
}  // namespace qv::helper

// Requests in, exact reply documents out: the dispatcher over a real lifecycle
// whose engine is an in-process fake.

#include "helper/dispatch/dispatcher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "helper/dispatch/daemon_core.h"
#include "helper/errors/daemon_error.h"
#include "helper/protocol/daemon_reply.h"

namespace qv::helper {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Engine double driven through a Shared block the test keeps a pointer to. start and stop can be
// held on a condition variable, prepare can be made to throw, and update_connection returns a
// chosen outcome. Each configuration passed to prepare is recorded as JSON, so tests can check the
// uid the dispatcher stamped.
class FakeEngine : public TunnelEngine {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold_start = false;  // start waits until released
    // Set once start is entered, so a test can wait until the worker is inside start before it
    // sends other requests.
    bool start_entered = false;
    bool hold_stop = false;  // stop waits until released
    int stops = 0;
    std::optional<DaemonError> fail_input;
    std::optional<UpdateOutcome> update;
    std::vector<json> configurations;
    std::string route_mode = "rule";
    // Clears both holds and wakes any waiting start or stop; their predicates then see false and
    // return.
    void release() {
      std::lock_guard lock(mutex);
      hold_start = false;
      hold_stop = false;
      changed.notify_all();
    }
    // Returns false if 30 seconds pass with no start, so a hung worker fails the test rather than
    // blocking it.
    bool wait_start_entered() {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, 30s, [&] { return start_entered; });
    }
  };
  explicit FakeEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  StartPlan prepare(const ConfigurationReading& configuration) override {
    std::lock_guard lock(shared_->mutex);
    shared_->configurations.push_back(to_json(configuration.configuration));
    // The configuration is recorded before the throw, so it is captured even for a refused check.
    if (shared_->fail_input) throw *shared_->fail_input;
    return {};
  }
  json start(const Configuration&, const StartPlan&) override {
    std::unique_lock lock(shared_->mutex);
    shared_->start_entered = true;
    shared_->changed.notify_all();
    // The wait gives up after 30 seconds even while still held, so a test that never releases
    // still finishes.
    shared_->changed.wait_for(lock, 30s, [&] { return !shared_->hold_start; });
    running_ = true;
    return status_locked();
  }
  void stop() override {
    std::unique_lock lock(shared_->mutex);
    // Every call is counted, held ones included; the owner-leaving test compares this count before
    // and after.
    ++shared_->stops;
    shared_->changed.wait_for(lock, 30s, [&] { return !shared_->hold_stop; });
    running_ = false;
  }
  json status() override {
    std::lock_guard lock(shared_->mutex);
    // Before any start, status is an empty object, so the stopped reply is made only of the
    // lifecycle's own members.
    return running_ ? status_locked() : json::object();
  }
  void set_route_mode(const std::string& mode) override {
    // Refuses when nothing runs or when mode is neither rule nor global, so the empty mode the
    // dispatcher passes for a missing member is refused here.
    if (!running_ || (mode != "rule" && mode != "global")) throw daemon_error("代理模式未生效，已保留原模式");
    std::lock_guard lock(shared_->mutex);
    shared_->route_mode = mode;
  }
  UpdateOutcome update_connection(const ConfigurationReading&, UpdateCancellation&) override {
    std::lock_guard lock(shared_->mutex);
    // With no chosen outcome, the update reports as applied.
    return shared_->update.value_or(UpdateOutcome::applied({{"activeCandidateId", "b"}}));
  }

 private:
  json status_locked() const {
    // Fixed members that the tests expect merged into the lifecycle's connected state.
    return {{"engine", "quorcore"}, {"coreReady", true}, {"activeCandidateId", "a"}, {"exitCountryCode", "DE"}};
  }
  std::shared_ptr<Shared> shared_;
  bool running_ = false;
};

// A lifecycle source that builds a lifecycle over the fake engine, or refuses to.
class Source : public LifecycleSource {
 public:
  // Every call is counted, refused ones included, so a test can prove ping never asked. A refusal
  // leaves lifecycle_ unbuilt, so the first call after the refusal is reset builds it.
  TunnelLifecycle& lifecycle() override {
    std::lock_guard lock(mutex_);
    ++builds_asked;
    if (refusal) throw *refusal;
    if (!lifecycle_) lifecycle_ = std::make_unique<TunnelLifecycle>(std::make_unique<FakeEngine>(engine));
    return *lifecycle_;
  }
  bool network_clean() const override { return clean; }
  bool resolver_rebuilt() const override { return rebuilt; }

  std::shared_ptr<FakeEngine::Shared> engine = std::make_shared<FakeEngine::Shared>();
  std::optional<DaemonError> refusal;
  bool clean = true;
  // Atomic because the worker thread reads it when it sends a reply while the test thread changes
  // it.
  std::atomic<bool> rebuilt = false;
  int builds_asked = 0;

 private:
  std::mutex mutex_;
  std::unique_ptr<TunnelLifecycle> lifecycle_;
};

// Collects replies by request id.
class Replies {
 public:
  // Each reply is counted per id and its latest text kept, so take can detect a second reply for
  // the same id.
  Dispatcher::Reply sink() {
    return [this](std::uint64_t id, std::string text) {
      std::lock_guard lock(mutex_);
      ++counts_[id];
      texts_[id] = std::move(text);
      arrived_.notify_all();
    };
  }
  json take(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    // After 30 seconds without a reply, the JSON text "no reply" is returned, which fails any
    // comparison with an expected object.
    if (!arrived_.wait_for(lock, 30s, [&] { return texts_.count(id) > 0; })) return json("no reply");
    // Checks the dispatcher's exactly-once promise on every taken reply.
    EXPECT_EQ(counts_[id], 1) << "exactly one reply";
    return json::parse(texts_[id]);
  }
  bool has(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return texts_.count(id) > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::uint64_t, std::string> texts_;
  std::map<std::uint64_t, int> counts_;
};

// Runs the real envelope over a body, for tables that compare against it.
json envelope(json body, bool clean = true) {
  Dispatcher::add_envelope(body, clean);
  return body;
}

// Expected refusal document: error and egressMessage both carry the text, and egressOk is false
// because there is no connected member. The protocol and build values are the ones the
// dispatcher's constants produce.
json refusal(const std::string& text) {
  return {{"ok", false}, {"error", text}, {"helperProtocol", 1}, {"helperBuild", 206}, {"networkClean", true},
          {"egressOk", false}, {"egressMessage", text}};
}

class HelperDispatch : public ::testing::Test {
 protected:
  // Each call takes a fresh id and blocks until that id's reply arrives; the peer uid defaults to
  // 1000, which is not root.
  json ask(const std::string& text, std::uint32_t uid = 1000) {
    const std::uint64_t id = ++next_id_;
    dispatcher_.handle(text, uid, id, replies_.sink());
    return replies_.take(id);
  }
  std::vector<std::string> log_;
  std::mutex log_mutex_;
  Source source_;
  // Lines are stored under their own mutex, since failures are logged from the lifecycle's worker
  // thread.
  Dispatcher dispatcher_{source_, [this](const std::string& line) {
                           std::lock_guard lock(log_mutex_);
                           log_.push_back(line);
                         }};
  Replies replies_;
  std::uint64_t next_id_ = 0;
};

// The configuration object sent with the start, configure and update requests below.
const json kStartConfig = {{"profile", "p"}, {"smartPool", ""}, {"routeMode", "rule"}};

// Each case compares the whole reply document, so any extra or missing envelope member fails the
// case.
TEST_F(HelperDispatch, RefusalsAndImmediateAnswersTable) {
  json update_refusal = refusal("VPN 配置不完整");
  // An update's refusal is the plain refusal plus an updateConnection failure with code
  // internal_error and the same message.
  update_refusal["updateConnection"] = {{"ok", false}, {"code", "internal_error"}, {"message", "VPN 配置不完整"}};
  struct Case {
    const char* name;
    std::string request;
    json reply;
  };
  const Case cases[] = {
      {"array", "[]", refusal("VPN 请求无效")},
      {"array of one object", R"([{"action":"ping"}])", refusal("VPN 请求无效")},
      {"object without action", "{}", refusal("VPN 请求无效")},
      {"action not text", R"({"action":5})", refusal("VPN 请求无效")},
      {"scalar top level", "5", refusal("JSON text did not start with an array or an object")},
      {"text top level", R"("ping")", refusal("JSON text did not start with an array or an object")},
      {"unknown action", R"({"action":"restart"})", refusal("不支持的 VPN 请求")},
      {"start without configuration", R"({"action":"start"})", refusal("VPN 配置不完整")},
      {"configure with a text configuration", R"({"action":"configure","configuration":"x"})",
       refusal("VPN 配置不完整")},
      {"update without configuration", R"({"action":"update_connection"})", update_refusal},
      {"ping", R"({"action":"ping","intent":3})",
       {{"status", "stopped"}, {"helperProtocol", 1}, {"helperBuild", 206}, {"networkClean", true},
        {"egressOk", false}, {"egressMessage", "stopped"}, {"ok", true}}},
      {"status while stopped", R"({"action":"status"})",
       {{"connected", false}, {"connecting", false}, {"status", "stopped"}, {"engine", "quorcore"},
        {"helperProtocol", 1}, {"helperBuild", 206}, {"networkClean", true}, {"egressOk", false},
        {"egressMessage", "stopped"}, {"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.request), c.reply);
  }
}

TEST_F(HelperDispatch, InvalidJsonAnswersTheParsersDescription) {
  // Each input makes the parser throw: bad syntax, trailing text, an invalid byte, or numbers too
  // large for a double. The reply's error is the parser's own message.
  for (const std::string request : {"x", "{", R"({"action":"ping"} trailing)", "\xff", "77777777777777777e777777",
                                    R"({"action":"ping","n":1e999})"}) {
    SCOPED_TRACE(request);
    const json reply = ask(request);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["ok"], false);
    const std::string error = reply["error"];
    // rfind at position 0 checks only that the message begins with the parser's exception prefix.
    EXPECT_EQ(error.rfind("[json.exception.", 0), 0u) << error;
    EXPECT_EQ(reply["egressMessage"], error);
    EXPECT_EQ(reply["helperBuild"], 206);
    // A parse failure has no action, so no updateConnection member is added.
    EXPECT_FALSE(reply.contains("updateConnection"));
  }
}

TEST_F(HelperDispatch, PingNeverBuildsTheLifecycle) {
  // Every build now throws; ping must still answer without asking for one.
  source_.refusal = daemon_error("VPN 服务缺少规则包");
  ask(R"({"action":"ping"})");
  EXPECT_EQ(source_.builds_asked, 0);
  EXPECT_EQ(ask(R"({"action":"status"})"), refusal("VPN 服务缺少规则包"));
  json update = refusal("VPN 服务缺少规则包");
  update["updateConnection"] = {{"ok", false}, {"code", "internal_error"}, {"message", "VPN 服务缺少规则包"}};
  EXPECT_EQ(ask(R"({"action":"update_connection","configuration":{}})"), update);
  // The next request tries again.
  source_.refusal.reset();
  EXPECT_EQ(ask(R"({"action":"status"})")["status"], "stopped");
  // Three builds were asked for: the refused status, the refused update and the successful status;
  // ping asked for none.
  EXPECT_EQ(source_.builds_asked, 3);
}

TEST_F(HelperDispatch, EnvelopeOverwritesBodyMembers) {
  struct Case {
    const char* name;
    json body;
    bool clean;
    json expected_egress;
  };
  const Case cases[] = {
      {"error wins over status", {{"status", "failed"}, {"error", "x"}}, true, "x"},
      {"empty error kept", {{"status", "connecting"}, {"error", ""}}, true, ""},
      {"non-text error kept as is", {{"error", 5}}, true, 5},
      {"no error, no status", json::object(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = c.body;
    // These three body members are ones the envelope must overwrite or ignore: helperBuild is
    // replaced, and egressOk is recomputed from a non-boolean connected.
    body["helperBuild"] = 1;
    body["egressOk"] = true;
    body["connected"] = "yes";
    const json out = envelope(body, c.clean);
    EXPECT_EQ(out["helperBuild"], 206);
    EXPECT_EQ(out["helperProtocol"], 1);
    EXPECT_EQ(out["networkClean"], c.clean);
    EXPECT_EQ(out["egressOk"], false) << "connected must be a boolean";
    EXPECT_EQ(out["egressMessage"], c.expected_egress);
    EXPECT_EQ(out["ok"], true);
  }
  // A body's own ok:false is kept, and a boolean connected:true makes egressOk true.
  json failed = {{"ok", false}, {"connected", true}};
  EXPECT_EQ(envelope(failed)["ok"], false);
  EXPECT_EQ(envelope(failed)["egressOk"], true);
  source_.clean = false;
  // networkClean is read from the source when the reply is built, not taken from the body.
  EXPECT_EQ(ask(R"({"action":"ping"})")["networkClean"], false);
}

// "resolverRebuilt" is the one member an older application never saw: it
// travels only as true, on every reply while the platform says so, and a body
// never brings its own. The application reads it back as the envelope's
// typed member.
TEST_F(HelperDispatch, ResolverRebuiltTravelsOnlyWhileTrue) {
  const std::string requests[] = {R"({"action":"ping"})", R"({"action":"status"})", R"({"action":"stop"})"};
  // The flag is set on the source, so each request kind is checked with it off and then on.
  for (const bool rebuilt : {false, true}) {
    source_.rebuilt = rebuilt;
    for (const std::string& request : requests) {
      SCOPED_TRACE(request + (rebuilt ? " after a rebuild" : ""));
      const json reply = ask(request);
      if (rebuilt) {
        EXPECT_EQ(reply["resolverRebuilt"], true) << reply;
      } else {
        EXPECT_FALSE(reply.contains("resolverRebuilt")) << reply;
      }
      EXPECT_EQ(read_envelope(reply).resolver_rebuilt, rebuilt) << reply;
      EXPECT_EQ(reply["networkClean"], true);
    }
  }
  // A body's own member is dropped whatever its value, even true, when the flag passed in is
  // false.
  for (const json& own : {json("yes"), json(true), json(false)}) {
    SCOPED_TRACE("a body's own " + own.dump());
    const json laid = envelope({{"resolverRebuilt", own}});
    EXPECT_FALSE(laid.contains("resolverRebuilt")) << laid;
    EXPECT_FALSE(read_envelope(laid).resolver_rebuilt);
  }
}

TEST_F(HelperDispatch, StartRunsWithThePeersUserIdAndAnswersTheState) {
  json request = {{"action", "start"}, {"configuration", kStartConfig}};
  // The client claims uid 0; the dispatcher must replace it with the peer's uid 1000.
  request["configuration"]["clientUID"] = 0;
  const json reply = ask(request.dump(), 1000);
  // The state merges the lifecycle's members, the fake's status and the envelope; egressOk is true
  // because connected is true.
  EXPECT_EQ(reply, (json{{"connected", true}, {"connecting", false}, {"status", "connected"}, {"engine", "quorcore"},
                         {"routeMode", "rule"}, {"countryPreference", ""}, {"coreReady", true},
                         {"activeCandidateId", "a"}, {"exitCountryCode", "DE"}, {"helperProtocol", 1},
                         {"helperBuild", 206}, {"networkClean", true}, {"egressOk", true},
                         {"egressMessage", "connected"}, {"ok", true}}));
  std::lock_guard lock(source_.engine->mutex);
  ASSERT_FALSE(source_.engine->configurations.empty());
  // Every configuration the engine received carries the peer's uid, not the 0 the client sent.
  for (const auto& c : source_.engine->configurations) EXPECT_EQ(c["clientUID"], 1000);
}

TEST_F(HelperDispatch, ConnectingThenConnectedEgressMessage) {
  // Holding start keeps the start request open, so a status request can be answered while the
  // tunnel is connecting.
  source_.engine->hold_start = true;
  const std::uint64_t start_id = ++next_id_;
  dispatcher_.handle(json{{"action", "start"}, {"configuration", kStartConfig}}.dump(), 1000, start_id,
                     replies_.sink());
  ASSERT_TRUE(source_.engine->wait_start_entered());
  const json connecting = ask(R"({"action":"status"})");
  EXPECT_EQ(connecting["status"], "connecting");
  // egressMessage is empty while status reads connecting, which by add_envelope's order means the
  // state carries an empty error member that wins over status.
  EXPECT_EQ(connecting["egressMessage"], "");
  EXPECT_EQ(connecting["egressOk"], false);
  // The start has not replied yet; its reply comes only after release.
  EXPECT_FALSE(replies_.has(start_id));
  source_.engine->release();
  EXPECT_EQ(replies_.take(start_id)["egressMessage"], "connected");
}

TEST_F(HelperDispatch, FailuresWhileConnected) {
  ASSERT_EQ(ask(json{{"action", "start"}, {"configuration", kStartConfig}}.dump())["status"], "connected");

  // A configuration that fails its checks: the running connection stays, the request fails.
  source_.engine->fail_input = daemon_error("连接配置不完整");
  const json refused = ask(json{{"action", "configure"}, {"configuration", kStartConfig}}.dump());
  EXPECT_EQ(refused["connected"], true);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "连接配置不完整");
  EXPECT_EQ(refused["egressMessage"], "连接配置不完整");
  source_.engine->fail_input.reset();
  {
    std::lock_guard lock(log_mutex_);
    ASSERT_FALSE(log_.empty());
    // The logged line carries the error's domain and code, which the reply does not.
    EXPECT_EQ(log_.back(), "VPN operation failed (com.halvoran.cloud.macos.quorcore/3001): 连接配置不完整");
  }
  // The stored state has no "ok" or "error" from that reply.
  const json status = ask(R"({"action":"status"})");
  EXPECT_EQ(status["ok"], true);
  // The failure was laid on a copy, so the next status reply has ok true and no error.
  EXPECT_FALSE(status.contains("error"));

  // Route mode without "mode": the bridge's refusal, the mode stays.
  const json route = ask(R"({"action":"set_route_mode"})");
  EXPECT_EQ(route["ok"], false);
  EXPECT_EQ(route["error"], "代理模式未生效，已保留原模式");
  // routeMode is still rule after the refused change.
  EXPECT_EQ(route["routeMode"], "rule");
  const json global = ask(R"({"action":"set_route_mode","mode":"global"})");
  EXPECT_EQ(global["ok"], true);
  EXPECT_EQ(global["routeMode"], "global");

  // A failed update keeps "ok" true and reports through updateConnection.
  source_.engine->update = UpdateOutcome::failed("restart_required", "This change needs a new QuorCore connection");
  const json update = ask(json{{"action", "update_connection"}, {"configuration", kStartConfig}}.dump());
  EXPECT_EQ(update["ok"], true);
  EXPECT_EQ(update["updateConnection"], (json{{"ok", false}, {"code", "restart_required"},
                                              {"message", "This change needs a new QuorCore connection"}}));
  {
    std::lock_guard lock(log_mutex_);
    EXPECT_EQ(log_.back(), "VPN connection update not applied (restart_required): This change needs a new QuorCore connection");
  }
  source_.engine->update.reset();
  const json applied = ask(json{{"action", "update_connection"}, {"configuration", kStartConfig}}.dump());
  // An applied update reports ok true with an empty code and message.
  EXPECT_EQ(applied["updateConnection"], (json{{"ok", true}, {"code", ""}, {"message", ""}}));

  // Stop answers the stopped state; a route change afterwards is cancelled.
  EXPECT_EQ(ask(R"({"action":"stop"})")["status"], "stopped");
  // The stop's reply already shows the stopped state; the route change that follows is refused.
  const json late = ask(R"({"action":"set_route_mode","mode":"rule"})");
  EXPECT_EQ(late["ok"], false);
  EXPECT_EQ(late["error"], "连接已取消");
}

// ---- the core the service calls ---------------------------------------------------------------

class HelperDaemonCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped unless run as root, since installing into the store needs it.
    if (::geteuid() != 0) GTEST_SKIP() << "installing the rule pack needs root";
    std::string pattern = "/tmp/qv-core-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern.data() is both the template and
    // the resulting directory name.
    root_ = ::mkdtemp(pattern.data());
    // Creates var/lib under the scratch root; the install is expected to create the store's own
    // directory below it.
    std::filesystem::create_directories(root_ / "var/lib");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  DaemonCoreSettings settings() {
    DaemonCoreSettings s;
    s.root_prefix = root_.string();
    // The factory records the installed pack's path, so the test can check where the install put
    // it.
    s.make_engine = [this](const std::string& installed) {
      installed_ = installed;
      return std::make_unique<FakeEngine>(engine_);
    };
    return s;
  }
  std::filesystem::path root_;
  std::string installed_;
  std::shared_ptr<FakeEngine::Shared> engine_ = std::make_shared<FakeEngine::Shared>();
};

TEST_F(HelperDaemonCore, InstallsTheEmbeddedPackOnFirstNeedAndRetriesAfterAFailure) {
  auto s = settings();
  bool root = false;
  // real_uid starts at 1000, so the first install is refused, and is later switched to 0.
  s.real_uid = [&root] { return root ? 0u : 1000u; };
  DaemonCore core(std::move(s));
  Replies replies;
  core.request(R"({"action":"ping"})", 1000, 1, replies.sink());
  EXPECT_EQ(replies.take(1)["ok"], true);
  // Ping leaves neither a lifecycle nor a store directory behind.
  EXPECT_EQ(core.existing_lifecycle(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(root_ / "var/lib/quorvelin"));

  core.request(R"({"action":"status"})", 1000, 2, replies.sink());
  // A non-root real uid fails the install; its error reaches the reply, and the lifecycle stays
  // unbuilt.
  EXPECT_EQ(replies.take(2)["error"], "VPN 服务没有获得系统授权");
  EXPECT_EQ(core.existing_lifecycle(), nullptr);

  root = true;
  core.request(R"({"action":"status"})", 1000, 3, replies.sink());
  EXPECT_EQ(replies.take(3)["status"], "stopped");
  ASSERT_NE(core.existing_lifecycle(), nullptr);
  // The installed pack lands in the rules directory under the prefix, as a regular file.
  EXPECT_EQ(std::filesystem::path(installed_).parent_path(), root_ / "var/lib/quorvelin/rules");
  EXPECT_TRUE(std::filesystem::is_regular_file(installed_));

  // The owner goes away while connected: the tunnel stops.
  core.request(json{{"action", "start"}, {"configuration", kStartConfig}}.dump(), 1000, 4, replies.sink());
  EXPECT_EQ(replies.take(4)["status"], "connected");
  core.owner_gone();
  std::promise<void> stopped;
  // The shutdown callback runs once the lifecycle has stopped; the promise lets the test wait up
  // to 30 seconds for it.
  core.shutdown([&stopped] { stopped.set_value(); });
  ASSERT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(core.existing_lifecycle()->state()["status"], "stopped");
}

// A client leaving while nothing runs (after another client's stop, or a
// failed start) shows the next client no stopping phase: the status it reads
// at once is "stopped", and nothing is stopped.
TEST_F(HelperDaemonCore, OwnerLeavingWhileStoppedShowsNoStoppingPhase) {
  DaemonCore core(settings());
  Replies replies;
  core.request(json{{"action", "start"}, {"configuration", kStartConfig}}.dump(), 1000, 1, replies.sink());
  ASSERT_EQ(replies.take(1)["status"], "connected");
  core.request(R"({"action":"stop"})", 1000, 2, replies.sink());
  ASSERT_EQ(replies.take(2)["status"], "stopped");
  const int stops = [&] {
    std::lock_guard lock(engine_->mutex);
    engine_->hold_stop = true;  // a stop from here on would be seen in its stopping phase
    return engine_->stops;
  }();
  // With nothing running, the owner leaving triggers no engine stop, so the held stop is never
  // entered and the status request answers at once.
  core.owner_gone();
  core.request(R"({"action":"status"})", 1000, 3, replies.sink());
  EXPECT_EQ(replies.take(3)["status"], "stopped");
  EXPECT_EQ(core.existing_lifecycle()->state()["status"], "stopped");
  // Released before shutdown so that its stop does not wait on the hold.
  engine_->release();
  std::promise<void> stopped;
  core.shutdown([&stopped] { stopped.set_value(); });
  ASSERT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(engine_->mutex);
  EXPECT_EQ(engine_->stops, stops + 1) << "only the shutdown's stop";
}

TEST_F(HelperDaemonCore, NothingBuiltMeansNothingToStop) {
  DaemonCore core(settings());
  core.owner_gone();
  bool done = false;
  // With no lifecycle built, shutdown runs done at once, inside the call, and still builds
  // nothing.
  core.shutdown([&done] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(core.existing_lifecycle(), nullptr);
}

}  // namespace
}  // namespace qv::helper

// The engine bridge against the real engine library where no network is
// needed (plans, refusals, handles that name nothing, a start whose only
// candidate refuses on loopback), with in-process platform and binder fakes.

#include "helper/engine_bridge/quorcore_runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "helper/engine_bridge/quorcore_engine.h"
#include "helper/errors/daemon_error.h"
#include "helper/platform/platform_error.h"
#include "helper/rules/bundled_pack.h"
#include "quorcore.h"

namespace qv::helper {
namespace {

using nlohmann::json;

// Runs fn and answers the description of the DaemonError it throws, or an empty string when fn
// returns, which is why rows for accepted input expect "". Exceptions of any other type escape to
// the test and fail it instead of matching a row.
template <typename Fn>
std::string failure_of(Fn&& fn) {
  try {
    fn();
    return "";
  } catch (const DaemonError& error) {
    return error.what();
  }
}

// Pins how parse_plan reads an engine plan document. Shape errors (a missing field, a wrong type,
// ok missing, not an object, ok false without a message) all give kPlanUnsupported's sentence. ok
// false with a message passes that message through. Values bound for the kernel get a sentence
// naming the one field at fault.
TEST(BridgePlanDocument, ReadingTable) {
  // The only accepted document; every other tun row differs from it in a single field, so each
  // failure is due to that field alone.
  const json good = {{"ok", true},
                     {"plan",
                      {{"candidateId", "a"},
                       {"tun", {{"mtu", 1400}, {"ipv4Address", "198.18.0.1"}, {"ipv4Prefix", 30}, {"dnsServers", {"198.18.0.2"}}}}}}};
  // Copies good, sets plan.tun[key] to value or erases key when value is the discarded marker, and
  // dumps the result. For example, changed("mtu", 575) is good with mtu 575.
  const auto changed = [&](const std::string& key, json value) {
    json doc = good;
    if (value.is_discarded()) {
      doc["plan"]["tun"].erase(key);
    } else {
      doc["plan"]["tun"][key] = std::move(value);
    }
    return doc.dump();
  };
  // A discarded json serves as the erase marker because no real row value is ever discarded.
  const json kAbsent = json::value_t::discarded;
  struct Case {
    const char* name;
    std::string document;
    std::string failure;
  };
  const Case cases[] = {
      {"complete", good.dump(), ""},
      {"no dnsServers", changed("dnsServers", kAbsent), "QuorCore 不支持这份连接配置"},
      {"mtu as text", changed("mtu", "1400"), "QuorCore 不支持这份连接配置"},
      {"mtu fractional", changed("mtu", 1400.5), "QuorCore 不支持这份连接配置"},
      {"dns server not text", changed("dnsServers", {1}), "QuorCore 不支持这份连接配置"},
      {"ok false with message", R"({"ok":false,"error":{"code":"invalid_configuration","message":"QuorCore runtime configuration is invalid"}})",
       "QuorCore runtime configuration is invalid"},
      {"ok false without message", R"({"ok":false,"error":{"code":"x"}})", "QuorCore 不支持这份连接配置"},
      {"ok missing", R"({"plan":{}})", "QuorCore 不支持这份连接配置"},
      {"not an object", "[1]", "QuorCore 不支持这份连接配置"},
      // Values the kernel would get are read again.
      {"prefix 0", changed("ipv4Prefix", 0), "VPN 网络设置失败（ipv4Prefix）"},
      {"prefix 33", changed("ipv4Prefix", 33), "VPN 网络设置失败（ipv4Prefix）"},
      {"mtu 575", changed("mtu", 575), "VPN 网络设置失败（mtu）"},
      {"mtu 9001", changed("mtu", 9001), "VPN 网络设置失败（mtu）"},
      {"mtu beyond 63 bits", changed("mtu", 18446744073709551615ull), "VPN 网络设置失败（mtu）"},
      {"address with a route suffix", changed("ipv4Address", "198.18.0.1/30"), "VPN 网络设置失败（ipv4Address）"},
      {"address as a name", changed("ipv4Address", "tun.example"), "VPN 网络设置失败（ipv4Address）"},
      {"dns server name", changed("dnsServers", {"dns.example"}), "VPN 网络设置失败（dnsServers）"},
      {"nine dns servers", changed("dnsServers", json(std::vector<std::string>(9, "1.1.1.1"))),
       "VPN 网络设置失败（dnsServers）"},
      {"eight dns servers", changed("dnsServers", json(std::vector<std::string>(8, "2001:db8::1"))), ""},
  };
  // SCOPED_TRACE labels each mismatch with its row name, since every row runs through the same
  // EXPECT line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of([&] { QuorCoreRuntime::parse_plan(c.document); }), c.failure);
  }
  // Checks that the accepted document lands in the right members. candidate_id comes from
  // plan.candidateId, outside tun.
  const auto plan = QuorCoreRuntime::parse_plan(good.dump());
  EXPECT_EQ(plan.mtu, 1400);
  EXPECT_EQ(plan.ipv4_address, "198.18.0.1");
  EXPECT_EQ(plan.ipv4_prefix, 30);
  EXPECT_EQ(plan.dns_servers, std::vector<std::string>{"198.18.0.2"});
  EXPECT_EQ(plan.candidate_id, "a");
  // A document that is not JSON (or holds a number no double can carry) throws the parser's own error.
  for (const char* broken : {"{", R"({"ok":true,"plan":{"candidateId":"a","n":1e999}})"}) {
    SCOPED_TRACE(broken);
    // The first text is cut off and the second overflows a double with 1e999. Both must fail with
    // domain "json", so parser failures stay distinct from shape refusals.
    try {
      QuorCoreRuntime::parse_plan(broken);
      ADD_FAILURE() << "accepted";
    } catch (const DaemonError& error) {
      EXPECT_EQ(error.domain(), "json");
    }
  }
}

// decode_error answers error.message only when it is a string inside an object. Text that is not
// JSON, an error without a message, a string error, a numeric message, an array and a null pointer
// all fall back to kStartFailed's sentence.
TEST(BridgeErrorDocument, DecodeTable) {
  struct Case {
    const char* document;
    std::string description;
  };
  const Case cases[] = {
      {R"({"error":{"code":"startup_timed_out","message":"QuorCore startup timed out"},"ok":false})",
       "QuorCore startup timed out"},
      {"not json", "QuorCore 启动失败"},
      {R"({"error":{"code":"x"},"ok":false})", "QuorCore 启动失败"},
      {R"({"error":"text"})", "QuorCore 启动失败"},
      {R"({"error":{"message":5}})", "QuorCore 启动失败"},
      {"[]", "QuorCore 启动失败"},
      {nullptr, "QuorCore 启动失败"},
  };
  for (const auto& c : cases) {
    // A null char pointer cannot be printed, so the null row is traced as "null".
    SCOPED_TRACE(c.document ? c.document : "null");
    EXPECT_EQ(QuorCoreRuntime::decode_error(c.document), c.description);
  }
}

// ---- fakes of the platform ------------------------------------------------------------------

struct FakeBinder : platform::SocketBinder {
  // The test keeps this Record through shared_ptr, so the counts outlive the binder the engine
  // owns and destroys. The counters are atomic, so they can be read while another thread updates
  // them.
  struct Record {
    std::atomic<int> started{0}, waited{0}, stopped{0};
  };
  explicit FakeBinder(std::shared_ptr<Record> record) : record(std::move(record)) {}
  void start_monitoring() override { ++record->started; }
  // A non-empty ready_error makes readiness throw a socket-binding PlatformError; tests use this
  // to stand for no usable interface. The timeout is ignored.
  void wait_until_ready(std::chrono::duration<double>) override {
    ++record->waited;
    if (!ready_error.empty()) throw platform::PlatformError::socket_binding(ready_error);
  }
  bool bind(int32_t) override { return true; }
  bool begin_reporting(std::function<void()>) override { return false; }
  // last_failure is what the engine appends to its start failure as the socket-binding note, and
  // only when it is non-empty.
  json diagnostics() const override { return {{"lastFailure", last_failure}, {"interfaceName", "lo"}}; }
  void stop() override { ++record->stopped; }
  std::shared_ptr<Record> record;
  std::string ready_error;
  std::string last_failure;
};

// Each open_tun hands back one end of a datagram socketpair and keeps the other end in kept.
// clean() is true only when no end is held.
struct FakePlatform : platform::NetworkPlatform {
  int32_t open_tun(const platform::TunPlan& plan) override {
    ++opened;
    last_plan = plan;
    // The plan is recorded before open_error is thrown, so tests can inspect what the engine
    // passed even when opening fails.
    if (!open_error.empty()) throw platform::PlatformError::daemon(open_error);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) throw platform::PlatformError::daemon("socketpair");
    kept = pair[1];
    return pair[0];
  }
  // Every call is counted, even with nothing open; tests use this count to see the resets before
  // and after a start.
  void reset() noexcept override {
    ++resets;
    if (kept >= 0) ::close(kept);
    kept = -1;
  }
  bool clean() const noexcept override { return kept < 0; }
  void restore_leftovers() noexcept override {}
  ~FakePlatform() override { reset(); }
  // kept is -1 whenever no socketpair end is held.
  int opened = 0, resets = 0, kept = -1;
  std::string open_error;
  platform::TunPlan last_plan;
};

// A profile whose only candidate is a closed loopback port: plans fine, fails to start quickly.
std::string refusing_profile() {
  // Binding to port 0 makes the kernel choose a free loopback port, and getsockname reads it back.
  // The socket is closed without listening, so a connection to that port is refused at once.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);  // nothing listens there now
  // The candidate is labelled a, the candidate id the tests below expect in the plan.
  return "#quorvelin-candidate=a\nvless://0b5a4b83-2d5f-4b34-8c67-3e1d4b51a8f1@127.0.0.1:" +
         std::to_string(ntohs(address.sin_port)) +
         "?security=reality&flow=xtls-rprx-vision&type=tcp&sni=reality.test&fp=chrome"
         "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2#a\n";
}

// The embedded pack in a temporary file: the engine checks the path it is given.
class PackFile {
 public:
  // mkstemp fills in the XXXXXX and creates the file. path_ is set only when one write put the
  // whole pack in it.
  PackFile() {
    std::string pattern = "/tmp/qv-bridge-pack-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    const auto pack = rules::bundled_pack();
    if (fd >= 0 && ::write(fd, pack.data(), pack.size()) == static_cast<ssize_t>(pack.size())) path_ = pattern;
    if (fd >= 0) ::close(fd);
  }
  // Unlinks only when path_ was set.
  ~PackFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Wires a real QuorCoreEngine to the fakes. make_binder reads ready_error_ and last_failure_ each
// time it runs, so a test sets them before starting. rule_packs_chosen_ counts how often the
// engine asks for a rule package.
class BridgeOnFakePlatform : public ::testing::Test {
 protected:
  BridgeOnFakePlatform() {
    QuorCoreEngineSettings settings;
    settings.platform = &platform_;
    // Every binder the engine makes shares record_, so counts add up across attempts.
    settings.make_binder = [this] {
      auto binder = std::make_unique<FakeBinder>(record_);
      binder->ready_error = ready_error_;
      binder->last_failure = last_failure_;
      return binder;
    };
    // Counting these calls proves the pack is chosen in prepare and not again in start.
    settings.rule_package = [this](const Configuration&) {
      ++rule_packs_chosen_;
      return pack_.path();
    };
    engine_ = std::make_unique<QuorCoreEngine>(std::move(settings));
  }
  ConfigurationReading configuration(std::string profile) const {
    return read_configuration(
        {{"profile", std::move(profile)}, {"smartPool", ""}, {"routeMode", "rule"}, {"clientUID", 1000}});
  }
  // What the lifecycle does: prepare once, start from that plan.
  json start(const ConfigurationReading& c) { return engine_->start(c.configuration, engine_->prepare(c)); }

  PackFile pack_;
  FakePlatform platform_;
  std::shared_ptr<FakeBinder::Record> record_ = std::make_shared<FakeBinder::Record>();
  std::string ready_error_, last_failure_;
  int rule_packs_chosen_ = 0;
  // Declared last, so it is destroyed first, while the pack file and platform it points at still
  // exist.
  std::unique_ptr<QuorCoreEngine> engine_;
};

// prepare runs once, and the start then fails at open_tun on purpose. The TunPlan the platform
// received can then be compared with the prepared plan, and the count staying at 1 shows that
// start reused it.
TEST_F(BridgeOnFakePlatform, AStartIsReadAndPlannedOnceAndTheTunnelGetsThatPlan) {
  platform_.open_error = "VPN 网络设置失败（route）";
  const ConfigurationReading c = configuration(refusing_profile());
  const StartPlan plan = engine_->prepare(c);
  EXPECT_EQ(rule_packs_chosen_, 1);
  EXPECT_EQ(failure_of([&] { engine_->start(c.configuration, plan); }), "VPN 网络设置失败（route）");
  EXPECT_EQ(rule_packs_chosen_, 1) << "the start builds no inputs of its own";
  EXPECT_EQ(platform_.last_plan.candidate_id, plan.tun.candidate_id);
  EXPECT_EQ(platform_.last_plan.ipv4_address, plan.tun.ipv4_address);
  EXPECT_EQ(platform_.last_plan.mtu, plan.tun.mtu);
}

TEST_F(BridgeOnFakePlatform, EngineRefusesWhatTheDaemonAcceptsWithItsOwnSentence) {
  // 70000 bytes: inside the daemon's limit, beyond the engine's.
  const ConfigurationReading big = configuration(std::string(70000, '#'));
  // The same refusal comes from prepare alone and from the prepare-then-start path.
  EXPECT_EQ(failure_of([&] { engine_->prepare(big); }), "QuorCore runtime configuration is invalid");
  EXPECT_EQ(failure_of([&] { start(big); }), "QuorCore runtime configuration is invalid");
  // The 600000-byte configuration is built inside the lambda, so a refusal while reading it or
  // while preparing it is caught either way.
  EXPECT_EQ(failure_of([&] { engine_->prepare(configuration(std::string(600000, '#'))); }), "连接配置不完整");
  EXPECT_EQ(platform_.opened, 0);
  EXPECT_EQ(record_->started, 0) << "nothing is set up before the plan";
}

// A binder failing readiness ends the start before any tunnel opens. Its description becomes the
// failure, the binder is stopped, and only one reset happens; an engine-side failure below resets
// twice.
TEST_F(BridgeOnFakePlatform, BinderWithoutInterfaceEndsTheStartBeforeTheTunnel) {
  ready_error_ = "QuorCore 没有可用的物理网络接口";
  const ConfigurationReading c = configuration(refusing_profile());
  EXPECT_NO_THROW(engine_->prepare(c));
  EXPECT_EQ(failure_of([&] { start(c); }), "QuorCore 没有可用的物理网络接口");
  EXPECT_EQ(record_->stopped, 1) << "the binder of a failed attempt is stopped";
  EXPECT_EQ(platform_.opened, 0);
  EXPECT_EQ(platform_.resets, 1) << "the platform is reset before every start";
}

// open_tun fails after the binder started. The binder is stopped exactly once, status is empty,
// and the plan was still handed over.
TEST_F(BridgeOnFakePlatform, PlatformFailureStopsTheBinder) {
  platform_.open_error = "VPN 网络设置失败（route）";
  EXPECT_EQ(failure_of([&] { start(configuration(refusing_profile())); }), "VPN 网络设置失败（route）");
  EXPECT_EQ(record_->started, 1);
  EXPECT_EQ(record_->stopped, 1);
  EXPECT_EQ(engine_->status(), json::object());
  // The platform got the engine's plan, read and checked.
  EXPECT_EQ(platform_.last_plan.candidate_id, "a");
  EXPECT_FALSE(platform_.last_plan.ipv4_address.empty());
  // The plan reading above refuses an mtu of 575.
  EXPECT_GE(platform_.last_plan.mtu, 576);
}

// With no binder or open error set, the failure comes from the engine, whose only candidate
// refuses. The run is repeated without and with a binder last_failure to check the socket-binding
// note.
TEST_F(BridgeOnFakePlatform, EngineStartFailureCarriesTheBindersLastFailure) {
  for (const std::string& last_failure : {std::string(), std::string("physical interface unavailable")}) {
    SCOPED_TRACE(last_failure);
    last_failure_ = last_failure;
    const int resets_before = platform_.resets;
    const int stops_before = record_->stopped;
    const std::string failure = failure_of([&] { start(configuration(refusing_profile())); });
    ASSERT_FALSE(failure.empty());
    // For "physical interface unavailable" the expected suffix is "（iOS socket binding: physical
    // interface unavailable）".
    const std::string note = "（iOS socket binding: " + last_failure + "）";
    if (last_failure.empty()) {
      EXPECT_EQ(failure.find("（iOS socket binding"), std::string::npos) << failure;
    } else {
      ASSERT_GE(failure.size(), note.size());
      EXPECT_EQ(failure.substr(failure.size() - note.size()), note);
    }
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(failure.rfind("QuorCore", 0), 0u) << "the engine's sentence first: " << failure;
    EXPECT_EQ(platform_.resets, resets_before + 2) << "reset before and after";
    EXPECT_EQ(record_->stopped, stops_before + 1);
    EXPECT_EQ(engine_->status(), json::object());
  }
}

// With nothing started, status is an empty object and a route mode change is refused. An update
// answers not_running with kCoreNotReady, and each stop only resets the platform.
TEST_F(BridgeOnFakePlatform, NothingRunning) {
  EXPECT_EQ(engine_->status(), json::object());
  EXPECT_EQ(failure_of([&] { engine_->set_route_mode("global"); }), "代理模式未生效，已保留原模式");
  UpdateCancellation token;
  const UpdateOutcome update = engine_->update_connection(configuration("p"), token);
  EXPECT_EQ(update.code, "not_running");
  EXPECT_EQ(update.message, "VPN 核心尚未就绪");
  const int resets = platform_.resets;
  engine_->stop();
  engine_->stop();
  EXPECT_EQ(platform_.resets, resets + 2) << "stop with nothing running only resets";
}

TEST(BridgeRuntime, HandleIsStoppedOnceThenTheBinderAndNothingAnswersAfterwards) {
  auto record = std::make_shared<FakeBinder::Record>();
  // A handle that names no connection: the calls answer as for a stopped one.
  QuorCoreRuntime runtime(987654321, std::make_unique<FakeBinder>(record));
  // Before stop, the engine's own invalid_handle document is passed through as the status.
  EXPECT_EQ(runtime.status(), json({{"error", {{"code", "invalid_handle"}, {"message", "QuorCore runtime handle is invalid"}}}, {"ok", false}}));
  EXPECT_FALSE(runtime.set_route_mode("global"));
  const UpdateOutcome update = runtime.update_connection({"p", "", "{}"}, nullptr);
  EXPECT_FALSE(update.ok);
  EXPECT_EQ(update.code, "invalid_handle");
  // The second stop does nothing more: the binder stays stopped once and the handle is 0.
  // Afterwards, calls answer as when nothing is running.
  runtime.stop();
  runtime.stop();
  EXPECT_EQ(record->stopped, 1);
  EXPECT_EQ(runtime.handle(), 0u);
  EXPECT_EQ(runtime.status(), json::object());
  EXPECT_EQ(runtime.update_connection({"p", "", "{}"}, nullptr).message, "VPN 核心尚未就绪");
}

// When cancel comes first, install_handler runs the handler at once and answers true, and a later
// cancel does not run it again. When the handler is installed first, install answers false and
// only the first of two cancels runs it.
TEST(BridgeCancellation, CancelBeforeTheUpdateRunsTheHandlerAtOnceAndOnlyOnce) {
  UpdateCancellation token;
  token.cancel();
  int runs = 0;
  EXPECT_TRUE(token.install_handler([&] { ++runs; }));
  token.cancel();
  EXPECT_EQ(runs, 1);

  UpdateCancellation later;
  EXPECT_FALSE(later.install_handler([&] { ++runs; }));
  later.cancel();
  later.cancel();
  EXPECT_EQ(runs, 2);

  // The engine's id: cancelled through the handler, released with its owner.
  auto id = std::make_shared<StartCancellation>();
  // Ids start at 1, and qc_start_cancellation_cancel answers true only while the id is registered.
  const std::uint64_t value = id->id();
  EXPECT_GE(value, 1u);
  UpdateCancellation engine_token;
  engine_token.install_handler([id] { id->cancel(); });
  // Only the handler's capture keeps the StartCancellation now. Once the handler has run, the
  // second check shows the id is no longer registered.
  id.reset();
  EXPECT_TRUE(qc_start_cancellation_cancel(value)) << "still registered while the handler holds it";
  engine_token.cancel();
  EXPECT_FALSE(qc_start_cancellation_cancel(value)) << "released once the handler ran";
}

}  // namespace
}  // namespace qv::helper

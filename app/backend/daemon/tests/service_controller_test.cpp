// The helper daemon's controller against a stand-in daemon on a real Unix
// socket, with a stand-in pkexec: cached state, intents, the ping version
// gate, installation outcomes, time-outs, the daemon identity check and
// unreadable replies.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/backend/daemon/request_entries.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/daemon/tests/test_daemon.h"

namespace qv::app::daemon {
namespace {

using testing::Scratch;
using testing::TestDaemon;
using json = nlohmann::json;

// Collects each alert as "title|text|button" under a mutex, so the test can read alerts the
// controller shows from another thread.
class RecordingAlerts : public FailureAlerts {
 public:
  void show(const std::string& title, const std::string& text, const std::string& button) override {
    std::lock_guard lock(mutex);
    shown.push_back(title + "|" + text + "|" + button);
  }
  void dismiss() override {}
  // Returns a copy taken under the lock, not a reference to the live vector.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }
  std::mutex mutex;
  std::vector<std::string> shown;
};

// For a missing file the insertion copies nothing and the result is empty. The ping-gate test
// relies on this to read "installer never ran".
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sends the request and blocks up to 60 s for the callback. A missing answer becomes the JSON
// string "no answer", so the comparison fails instead of the test hanging.
json call(ServiceController& controller, json request) {
  std::promise<json> answer;
  auto future = answer.get_future();
  controller.request(std::move(request), [&answer](json reply) { answer.set_value(std::move(reply)); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return json("no answer");
  return future.get();
}

// Polls "status" until the cached state's status is `wanted` (bounded).
json wait_status(ServiceController& controller, const std::string& wanted) {
  // Up to 600 rounds of 50 ms plus each call's own time. If `wanted` never appears it returns the
  // last state seen, so failing expectations show the actual status.
  json state;
  for (int i = 0; i < 600; ++i) {
    state = call(controller, {{"action", "status"}});
    if (state.value("status", "") == wanted) return state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return state;
}

struct Fixture {
  enum class Socket { kDaemon, kNobody };
  explicit Fixture(TestDaemon::Script script = nullptr, uid_t daemon_uid = 0, Socket socket = Socket::kDaemon)
      : daemon(std::move(script), daemon_uid) {
    pkexec = testing::write_stand_in_pkexec(scratch);
    ServiceControllerOptions options;
    // kNobody: a socket path where nothing listens, as after the daemon's socket went away.
    options.client.socket_path = socket == Socket::kDaemon ? daemon.socket_path() : scratch.file("nobody.sock");
    options.client.short_timeout = std::chrono::milliseconds(400);
    options.client.long_timeout = std::chrono::milliseconds(1500);
    options.installer.pkexec = pkexec;
    options.installer.installer = "/opt/quorvelin/libexec/quorvelin-helper-install";
    options.installed_helper = scratch.file("installed");
    controller = std::make_unique<ServiceController>(options);
    controller->set_alerts(alerts);
  }
  void mark_installed() const { scratch.write("installed", "helper"); }
  void pkexec_answers(int code) const { scratch.write("pkexec.code", std::to_string(code)); }

  Scratch scratch;
  TestDaemon daemon;
  std::string pkexec;
  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  std::unique_ptr<ServiceController> controller;
};

// A well-formed start with intent 1 and an object configuration, shared by the tests that start a
// connection.
const json kStart = {{"action", "start"}, {"intent", 1}, {"configuration", {{"profile", "x"}}}};

TEST(ServiceController, WithoutTheHelperStatusAndStopAnswerTheStoppedShapeWithoutTraffic) {
  Fixture f;
  json status = call(*f.controller, {{"action", "status"}});
  EXPECT_EQ(status, ServiceController::stopped_state());
  EXPECT_EQ(status["networkClean"], true);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(call(*f.controller, {{"action", "stop"}, {"intent", 3}}), ServiceController::stopped_state());
  // Every action outside the supported set gets the same refusal, and none of them reaches the
  // daemon.
  for (const char* action : {"configure", "set_route_mode", "update_connection", "reboot"}) {
    EXPECT_EQ(call(*f.controller, {{"action", action}, {"intent", 3}})["error"], "不支持的 VPN 操作") << action;
  }
  EXPECT_TRUE(f.daemon.requests().empty());
}

// Intent 7 is recorded even though that start is refused for its text configuration. Intents 5 and
// 6, both below 7, are then refused as canceled, whatever the action.
TEST(ServiceController, RequestsTable) {
  Fixture f;
  f.mark_installed();
  struct Case {
    json request;
    std::string error;
  } cases[] = {
      {{{"action", "start"}, {"intent", 7}, {"configuration", "text"}}, "不支持的 VPN 操作"},
      {{{"action", "status"}, {"intent", 5}}, "连接操作已取消"},  // 7 was accepted above
      {{{"action", "stop"}, {"intent", 6}}, "连接操作已取消"},
  };
  // The dumped request names the failing case.
  for (auto& c : cases) EXPECT_EQ(call(*f.controller, c.request)["error"], c.error) << c.request.dump();
  // Without an intent nothing is refused for its intent.
  EXPECT_EQ(call(*f.controller, {{"action", "stop"}})["ok"], true);
}

TEST(ServiceController, PingGateInstallsOnlyWhenTheDaemonIsMissingOrDifferent) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<json> ping;  // nullopt: the daemon never answers the ping
    bool expect_installer;
  } cases[] = {
      {"current daemon", true, json{}, false},
      {"other build", true, json{{"helperBuild", 205}}, true},
      {"other protocol", true, json{{"helperProtocol", 2}}, true},
      {"refused ping", true, json{{"ok", false}}, true},
      {"silent ping", true, std::nullopt, true},
      {"not installed", false, json{}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::atomic<bool>>(false);
    // Ping is answered from the case or left silent. Status replies stay empty until a start has
    // arrived, and after that they report connected.
    Fixture f([&c, started](const json& request, uint64_t) -> std::optional<std::string> {
      if (request["action"] == "ping") {
        if (!c.ping) return std::nullopt;
        return TestDaemon::reply(*c.ping);
      }
      if (request["action"] == "start") *started = true;
      if (!*started) return TestDaemon::reply({});
      return TestDaemon::reply({{"status", "connected"}, {"connected", true}});
    });
    if (c.installed) f.mark_installed();
    json first = call(*f.controller, kStart);
    // The start is answered at once with the authorizing state while the ping and any install go
    // on afterwards.
    EXPECT_EQ(first["status"], "authorizing");
    EXPECT_EQ(first["connecting"], true);
    json state = wait_status(*f.controller, "connected");
    EXPECT_EQ(state["connected"], true);
    const std::string log = read_file(f.scratch.file("pkexec.log"));
    // A non-empty pkexec log means the installer ran. It must list the installer path exactly
    // once.
    EXPECT_EQ(!log.empty(), c.expect_installer);
    if (c.expect_installer) {
      EXPECT_EQ(log, "/opt/quorvelin/libexec/quorvelin-helper-install\n");
    }
    EXPECT_TRUE(f.daemon.wait_for("start"));
    EXPECT_TRUE(f.alerts->seen().empty());
  }
}

TEST(ServiceController, InstallerOutcomes) {
  struct Case {
    int pkexec_code;
    std::string failure;  // empty: success
    bool alert;
  } cases[] = {
      {0, "", false},
      {126, "Authorization canceled. Click Connect when you are ready.", false},
      {127, "VPN 设置未完成，请重试（127/0）", true},
      {1, "VPN 设置未完成，请重试（0/1）", true},
  };
  // LANGUAGE selects the alert language; the stored state keeps the failure text as written. It is
  // unset at the end so later tests are unaffected.
  setenv("LANGUAGE", "en_US", 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.pkexec_code);
    // The fixture is never marked installed, so every start in this test goes through pkexec.
    Fixture f([](const json&, uint64_t) { return TestDaemon::reply({{"status", "connected"}, {"connected", true}}); });
    f.pkexec_answers(c.pkexec_code);
    call(*f.controller, kStart);
    if (c.failure.empty()) {
      EXPECT_EQ(wait_status(*f.controller, "connected")["connected"], true);
      continue;
    }
    json state = wait_status(*f.controller, "failed");
    EXPECT_EQ(state["error"], c.failure);
    EXPECT_EQ(state["egressMessage"], c.failure);
    EXPECT_EQ(state["networkClean"], false);
    EXPECT_EQ(state["ok"], true);
    // Cancelled authorization (126) shows no alert; the other failures show exactly one.
    EXPECT_EQ(f.alerts->seen().size(), c.alert ? 1u : 0u);
    if (c.alert) {
      // The state keeps the failure as written; the English alert says it in English.
      EXPECT_EQ(f.alerts->seen()[0], "Couldn't connect|VPN setup did not finish. Please try again.|OK");
    }
    EXPECT_TRUE(f.daemon.actions().empty());  // nothing reached the daemon
  }
  unsetenv("LANGUAGE");
}

// The daemon installed but nobody listening on its socket: the installer,
// which starts it again, is asked; when that does not go through, the user
// learns that the VPN service is not running and what to do, in the alert's
// language, instead of a set-up that "did not finish".
TEST(ServiceController, NobodyOnTheSocketAndNoInstallSaysTheServiceIsNotRunning) {
  const std::string not_running = "VPN 服务未运行，请重启电脑或重新安装 Quorvelin 后重试";
  struct Case {
    int pkexec_code;
    std::string failure;
    std::string alert;  // empty: none
  } cases[] = {
      {127, not_running,
       "Couldn't connect|The VPN service is not running. Restart your computer or reinstall Quorvelin, then try "
       "again.|OK"},
      {1, not_running,
       "Couldn't connect|The VPN service is not running. Restart your computer or reinstall Quorvelin, then try "
       "again.|OK"},
      {126, "Authorization canceled. Click Connect when you are ready.", ""},
  };
  setenv("LANGUAGE", "en_US", 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.pkexec_code);
    // The marker says installed, but nothing listens on the socket, so the installer is still
    // asked.
    Fixture f(nullptr, 0, Fixture::Socket::kNobody);
    f.mark_installed();
    f.pkexec_answers(c.pkexec_code);
    call(*f.controller, kStart);
    json state = wait_status(*f.controller, "failed");
    EXPECT_EQ(state["error"], c.failure);
    EXPECT_EQ(read_file(f.scratch.file("pkexec.log")), "/opt/quorvelin/libexec/quorvelin-helper-install\n");
    if (c.alert.empty()) {
      EXPECT_TRUE(f.alerts->seen().empty());
    } else {
      ASSERT_EQ(f.alerts->seen().size(), 1u);
      EXPECT_EQ(f.alerts->seen()[0], c.alert);
    }
  }
  unsetenv("LANGUAGE");
}

// Waits (bounded) for the stand-in prompt to write its process id.
pid_t wait_for_prompt(const Scratch& scratch) {
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(scratch.file("prompt.pid"));
    pid_t pid = 0;
    // The `pid > 0` check rejects an empty or not yet written file, so the loop keeps waiting.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

TEST(ServiceController, APromptStillOpenEndsWithTheController) {
  Fixture f;
  // An administrator who never answers: the prompt waits until it is ended.
  f.scratch.write("pkexec", "#!/bin/sh\necho $$ > '" + f.scratch.file("prompt.pid") + "'\nexec sleep 600\n", 0755);
  EXPECT_EQ(call(*f.controller, kStart)["status"], "authorizing");
  const pid_t prompt = wait_for_prompt(f.scratch);
  ASSERT_GT(prompt, 0) << "the prompt never started";
  // The check right after this has no wait, so the controller must end the prompt before its
  // destruction returns.
  f.controller.reset();  // the application goes away while the prompt is open
  // kill with signal 0 only probes the process; ESRCH means it no longer exists.
  const bool ended = ::kill(prompt, 0) != 0 && errno == ESRCH;
  if (!ended) ::kill(prompt, SIGKILL);  // leave nothing behind either way
  EXPECT_TRUE(ended) << "the prompt outlived its controller";
  EXPECT_TRUE(f.daemon.actions().empty());
}

TEST(ServiceController, RefusedStartFailsStopsAndAlertsWithTheEngineHint) {
  setenv("LANGUAGE", "zh_CN.UTF-8", 1);
  for (const std::string& error : std::vector<std::string>{"规则包哈希不一致", "QuorCore: no route"}) {
    Fixture f([&error](const json& request, uint64_t) {
      if (request["action"] == "start") return TestDaemon::reply({{"ok", false}, {"error", error}});
      return TestDaemon::reply({});
    });
    f.mark_installed();
    call(*f.controller, kStart);
    json state = wait_status(*f.controller, "failed");
    EXPECT_EQ(state["error"], error);
    EXPECT_TRUE(f.daemon.wait_for("stop"));
    // An error containing the engine substring is replaced by a fixed hint in the alert. Any other
    // error is shown as the daemon wrote it.
    const std::string shown = error.find("QuorCore") != std::string::npos ? "请检查网络后重试，或选择极速模式。" : error;
    ASSERT_EQ(f.alerts->seen().size(), 1u);
    EXPECT_EQ(f.alerts->seen()[0], "暂时无法连接|" + shown + "|好");
    // A failed state is answered from the cache; the daemon is not asked.
    const auto before = f.daemon.requests().size();
    EXPECT_EQ(call(*f.controller, {{"action", "status"}})["status"], "failed");
    // The request count is unchanged, proving the cached failed state answered without contacting
    // the daemon.
    EXPECT_EQ(f.daemon.requests().size(), before);
  }
  unsetenv("LANGUAGE");
}

TEST(ServiceController, TimeoutsAnswerNotConfirmedAndLateRepliesAreDropped) {
  Fixture f([](const json& request, uint64_t) -> std::optional<std::string> {
    // Status and stop are never answered, so each runs into its timer.
    if (request["action"] == "status" || request["action"] == "stop") return std::nullopt;
    return TestDaemon::reply({});
  });
  f.mark_installed();
  // "stop" waits the long timer (1.5 s here, 90 s in the product).
  json stop = call(*f.controller, {{"action", "stop"}, {"intent", 1}});
  EXPECT_EQ(stop, json({{"ok", false}, {"error", "VPN 操作尚未确认，请重试"}}));
  // "status" waits the short timer and then answers the cached state.
  json status = call(*f.controller, {{"action", "status"}});
  // With the stop unconfirmed, the cache holds "disconnecting", and the status is answered from
  // the cache after the short timer.
  EXPECT_EQ(status["status"], "disconnecting");
  // The late answer to the stop changes nothing.
  f.daemon.answer(f.daemon.requests()[0].first, TestDaemon::reply({{"status", "connected"}, {"connected", true}}));
  // Gives the late reply time to be processed if the controller were still listening for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(call(*f.controller, {{"action", "status"}})["status"], "disconnecting");
}

TEST(ServiceController, DaemonRunningAsAnotherUserIsRefusedAsImpostor) {
  Fixture f(nullptr, 65534);
  f.mark_installed();
  EXPECT_EQ(call(*f.controller, {{"action", "stop"}, {"intent", 1}}),
            json({{"ok", false}, {"error", "VPN 服务身份校验失败"}}));
}

TEST(ServiceController, UnreadableRepliesAnswerUnavailable) {
  // A well-formed object padded past 1 MiB. Like the malformed bodies, it must be answered as
  // unavailable.
  const std::string big = "{\"ok\":true,\"pad\":\"" + std::string(1048576, 'x') + "\"}";
  for (const std::string& body : {std::string("[1,2]"), std::string("\"text\""), std::string("{not json"), big}) {
    Fixture f([&body](const json&, uint64_t) { return body; });
    f.mark_installed();
    EXPECT_EQ(call(*f.controller, {{"action", "stop"}, {"intent", 1}}),
              json({{"ok", false}, {"error", "VPN 服务暂不可用，请重新连接"}}))
        << body.substr(0, 20);
  }
}

TEST(ServiceController, DaemonGoneWhileConnectedIsNoLongerReportedAsConnected) {
  Fixture f([](const json& request, uint64_t) {
    if (request["action"] == "status") {
      return TestDaemon::reply({{"status", "connected"}, {"connected", true}, {"connecting", false}});
    }
    return TestDaemon::reply({});
  });
  f.mark_installed();
  ASSERT_EQ(call(*f.controller, {{"action", "status"}})["connected"], true);

  f.daemon.stop();
  // The first status that finds nobody answering ends the claim; so do the
  // following ones, which keep knocking on the socket.
  for (int poll = 0; poll < 2; ++poll) {
    json state = call(*f.controller, {{"action", "status"}});
    EXPECT_EQ(state, ServiceController::unavailable_state()) << "poll " << poll;
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["connecting"], false);
    EXPECT_EQ(state["networkClean"], false);
  }
  // A stop that cannot reach the daemon leaves the same truth behind.
  EXPECT_EQ(call(*f.controller, {{"action", "stop"}, {"intent", 1}})["error"], "VPN 服务暂不可用，请重新连接");
  EXPECT_EQ(call(*f.controller, {{"action", "status"}})["status"], "unavailable");
}

// Prepare and preparation_failed are handled without the helper installed. The failure raises one
// alert.
TEST(ServiceController, PreparationPhasesAndTheirFailures) {
  Fixture f;
  json prepared = call(*f.controller, {{"action", "prepare"}, {"intent", 1}});
  EXPECT_EQ(prepared["status"], "preparing");
  EXPECT_EQ(prepared["egressMessage"], "正在准备连接");
  EXPECT_EQ(prepared["connecting"], true);
  EXPECT_EQ(prepared["networkClean"], false);
  json failed = call(*f.controller, {{"action", "preparation_failed"}, {"intent", 1}});
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "连接准备未完成");
  EXPECT_EQ(f.alerts->seen().size(), 1u);
  // A stop clears the failure.
  EXPECT_EQ(call(*f.controller, {{"action", "stop"}, {"intent", 2}}), ServiceController::stopped_state());
}

// The C entry: invalid requests are answered on the calling thread.
TEST(ServiceRequestEntry, InvalidRequestsAreAnsweredAtOnce) {
  // Statics carry the answer out because the callback must stay captureless to convert to a plain
  // function pointer.
  static std::string answered;
  static uint64_t answered_id;
  auto callback = [](uint64_t id, const char* text) {
    answered_id = id;
    answered = text;
  };
  const std::string oversized = "{\"a\":\"" + std::string(1048576, 'y') + "\"}";
  // Null, a JSON array, a bare word, a JSON string, an invalid UTF-8 byte and over 1 MiB of text.
  // Each is answered with kInvalidRequestText under the caller's id before the call returns.
  for (const char* request : {static_cast<const char*>(nullptr), "[]", "nope", "\"s\"", "{\"a\":\"\xff\"}",
                              oversized.c_str()}) {
    // Cleared each round so a previous round's answer cannot satisfy the check.
    answered.clear();
    qv_service_request(request, 42, callback);
    EXPECT_EQ(answered, kInvalidRequestText);
    EXPECT_EQ(answered_id, 42u);
    answered.clear();
    // The second entry must refuse the same inputs the same way; its id is not checked.
    qv_previous_vpn_request(request, 43, callback);
    EXPECT_EQ(answered, kInvalidRequestText);
  }
}

}  // namespace
}  // namespace qv::app::daemon

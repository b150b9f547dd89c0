// The helper daemon's controller against a stand-in daemon on a real Unix
// socket, with a stand-in pkexec: typed commands in, the cached state,
// intents, the ping version gate, installation outcomes, time-outs, the
// daemon identity check and unreadable replies.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/backend/daemon/service_controller.h"
#include "app/backend/daemon/tests/test_daemon.h"

namespace qv::app::daemon {
namespace {

using testing::Scratch;
using testing::TestDaemon;
using json = nlohmann::json;

class RecordingAlerts : public FailureAlerts {
 public:
  void show(const std::string& title, const std::string& text, const std::string& button) override {
    std::lock_guard lock(mutex);
    shown.push_back(title + "|" + text + "|" + button);
  }
  void dismiss() override {}
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }
  std::mutex mutex;
  std::vector<std::string> shown;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What an answer shows the page: the reply as it came, or the failure as the
// error reply it stands for.
json shown(const Answer& answer) {
  if (const auto* failure = std::get_if<Failure>(&answer)) return helper::error_reply(failure->text);
  return std::get<helper::DaemonReply>(answer).object;
}

Answer ask(ServiceController& controller, Command command, std::optional<uint64_t> intent = std::nullopt) {
  std::promise<Answer> answer;
  auto future = answer.get_future();
  std::optional<helper::Intent> typed;
  if (intent) typed = helper::Intent{*intent};
  controller.submit(std::move(command), typed, [&answer](Answer reply) { answer.set_value(std::move(reply)); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Failure{Failure::Kind::Refused, "no answer"};
  return future.get();
}

json call(ServiceController& controller, Command command, std::optional<uint64_t> intent = std::nullopt) {
  return shown(ask(controller, std::move(command), intent));
}

json stopped() { return helper::to_json(ServiceController::stopped_state()); }

// Polls the status until the cached state's status is `wanted` (bounded).
json wait_status(ServiceController& controller, const std::string& wanted) {
  json state;
  for (int i = 0; i < 600; ++i) {
    state = call(controller, command::Status{});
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
    controller = std::make_shared<ServiceController>(options);
    controller->set_alerts(alerts);
  }
  void mark_installed() const { scratch.write("installed", "helper"); }
  void pkexec_answers(int code) const { scratch.write("pkexec.code", std::to_string(code)); }

  Scratch scratch;
  TestDaemon daemon;
  std::string pkexec;
  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  std::shared_ptr<ServiceController> controller;
};

command::Start start_command() {
  command::Start start;
  start.configuration.profile = "x";
  return start;
}
const Command kStart = start_command();

TEST(ServiceController, WithoutTheHelperStatusAndStopAnswerTheStoppedShapeWithoutTraffic) {
  Fixture f;
  json status = call(*f.controller, command::Status{});
  EXPECT_EQ(status, stopped());
  EXPECT_EQ(status["networkClean"], true);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(call(*f.controller, command::Stop{}, 3), stopped());
  const Command need_the_daemon[] = {command::Configure{}, command::SetRouteMode{}, command::UpdateConnection{}};
  for (const Command& c : need_the_daemon) {
    const Answer answer = ask(*f.controller, c, 3);
    ASSERT_TRUE(std::holds_alternative<Failure>(answer)) << log_name(c);
    EXPECT_EQ(std::get<Failure>(answer).kind, Failure::Kind::Refused);
    EXPECT_EQ(std::get<Failure>(answer).text, "不支持的 VPN 操作") << log_name(c);
  }
  EXPECT_TRUE(f.daemon.requests().empty());
}

TEST(ServiceController, OlderIntentsAreCancelled) {
  Fixture f;
  f.mark_installed();
  struct Case {
    Command command;
    std::optional<uint64_t> intent;
    std::string error;  // empty: accepted
  } cases[] = {
      {command::Stop{}, 7, ""},
      {command::Status{}, 5, "连接操作已取消"},  // 7 was taken above
      {command::Stop{}, 6, "连接操作已取消"},
      {command::BeginPreparation{}, 6, "连接操作已取消"},
      {command::Stop{}, 7, ""},  // the same intent again is no older one
      // Without an intent, and with intent 0, nothing is refused for its intent.
      {command::Stop{}, std::nullopt, ""},
      {command::Stop{}, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(log_name(c.command)) + " " + std::to_string(c.intent.value_or(0)));
    const json answer = call(*f.controller, c.command, c.intent);
    if (c.error.empty()) {
      EXPECT_EQ(answer["ok"], true);
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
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
    json first = call(*f.controller, kStart, 1);
    EXPECT_EQ(first["status"], "authorizing");
    EXPECT_EQ(first["connecting"], true);
    json state = wait_status(*f.controller, "connected");
    EXPECT_EQ(state["connected"], true);
    const std::string log = read_file(f.scratch.file("pkexec.log"));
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
  setenv("LANGUAGE", "en_US", 1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.pkexec_code);
    Fixture f([](const json&, uint64_t) { return TestDaemon::reply({{"status", "connected"}, {"connected", true}}); });
    f.pkexec_answers(c.pkexec_code);
    call(*f.controller, kStart, 1);
    if (c.failure.empty()) {
      EXPECT_EQ(wait_status(*f.controller, "connected")["connected"], true);
      continue;
    }
    json state = wait_status(*f.controller, "failed");
    EXPECT_EQ(state["error"], c.failure);
    EXPECT_EQ(state["egressMessage"], c.failure);
    EXPECT_EQ(state["networkClean"], false);
    EXPECT_EQ(state["ok"], true);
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
    Fixture f(nullptr, 0, Fixture::Socket::kNobody);
    f.mark_installed();
    f.pkexec_answers(c.pkexec_code);
    call(*f.controller, kStart, 1);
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
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

TEST(ServiceController, APromptStillOpenEndsWithTheController) {
  Fixture f;
  // An administrator who never answers: the prompt waits until it is ended.
  f.scratch.write("pkexec", "#!/bin/sh\necho $$ > '" + f.scratch.file("prompt.pid") + "'\nexec sleep 600\n", 0755);
  EXPECT_EQ(call(*f.controller, kStart, 1)["status"], "authorizing");
  const pid_t prompt = wait_for_prompt(f.scratch);
  ASSERT_GT(prompt, 0) << "the prompt never started";
  f.controller.reset();  // the application goes away while the prompt is open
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
    call(*f.controller, kStart, 1);
    json state = wait_status(*f.controller, "failed");
    EXPECT_EQ(state["error"], error);
    EXPECT_TRUE(f.daemon.wait_for("stop"));
    const std::string shown = error.find("QuorCore") != std::string::npos ? "请检查网络后重试，或选择极速模式。" : error;
    ASSERT_EQ(f.alerts->seen().size(), 1u);
    EXPECT_EQ(f.alerts->seen()[0], "暂时无法连接|" + shown + "|好");
    // A failed state is answered from the cache; the daemon is not asked.
    const auto before = f.daemon.requests().size();
    EXPECT_EQ(call(*f.controller, command::Status{})["status"], "failed");
    EXPECT_EQ(f.daemon.requests().size(), before);
  }
  unsetenv("LANGUAGE");
}

TEST(ServiceController, TimeoutsAnswerNotConfirmedAndLateRepliesAreDropped) {
  Fixture f([](const json& request, uint64_t) -> std::optional<std::string> {
    if (request["action"] == "status" || request["action"] == "stop") return std::nullopt;
    return TestDaemon::reply({});
  });
  f.mark_installed();
  // "stop" waits the long timer (1.5 s here, 90 s in the product).
  const Answer stop = ask(*f.controller, command::Stop{}, 1);
  ASSERT_TRUE(std::holds_alternative<Failure>(stop));
  EXPECT_EQ(std::get<Failure>(stop).kind, Failure::Kind::NotConfirmed);
  EXPECT_EQ(shown(stop), json({{"ok", false}, {"error", "VPN 操作尚未确认，请重试"}}));
  // "status" waits the short timer and then answers the cached state.
  json status = call(*f.controller, command::Status{});
  EXPECT_EQ(status["status"], "disconnecting");
  // The late answer to the stop changes nothing.
  f.daemon.answer(f.daemon.requests()[0].first, TestDaemon::reply({{"status", "connected"}, {"connected", true}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(call(*f.controller, command::Status{})["status"], "disconnecting");
}

TEST(ServiceController, DaemonRunningAsAnotherUserIsRefusedAsImpostor) {
  Fixture f(nullptr, 65534);
  f.mark_installed();
  const Answer answer = ask(*f.controller, command::Stop{}, 1);
  ASSERT_TRUE(std::holds_alternative<Failure>(answer));
  EXPECT_EQ(std::get<Failure>(answer).kind, Failure::Kind::IdentityFailed);
  EXPECT_EQ(shown(answer), json({{"ok", false}, {"error", "VPN 服务身份校验失败"}}));
}

TEST(ServiceController, UnreadableRepliesAnswerUnavailable) {
  const std::string big = "{\"ok\":true,\"pad\":\"" + std::string(1048576, 'x') + "\"}";
  for (const std::string& body : {std::string("[1,2]"), std::string("\"text\""), std::string("{not json"), big}) {
    Fixture f([&body](const json&, uint64_t) { return body; });
    f.mark_installed();
    const Answer answer = ask(*f.controller, command::Stop{}, 1);
    ASSERT_TRUE(std::holds_alternative<Failure>(answer)) << body.substr(0, 20);
    EXPECT_EQ(std::get<Failure>(answer).kind, Failure::Kind::Unavailable);
    EXPECT_EQ(shown(answer), json({{"ok", false}, {"error", "VPN 服务暂不可用，请重新连接"}})) << body.substr(0, 20);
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
  ASSERT_EQ(call(*f.controller, command::Status{})["connected"], true);

  f.daemon.stop();
  // The first status that finds nobody answering ends the claim; so do the
  // following ones, which keep knocking on the socket.
  for (int poll = 0; poll < 2; ++poll) {
    json state = call(*f.controller, command::Status{});
    EXPECT_EQ(state, helper::to_json(ServiceController::unavailable_state())) << "poll " << poll;
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["connecting"], false);
    EXPECT_EQ(state["networkClean"], false);
  }
  // A stop that cannot reach the daemon leaves the same truth behind.
  EXPECT_EQ(call(*f.controller, command::Stop{}, 1)["error"], "VPN 服务暂不可用，请重新连接");
  EXPECT_EQ(call(*f.controller, command::Status{})["status"], "unavailable");
}

TEST(ServiceController, PreparationPhasesAndTheirFailures) {
  Fixture f;
  json prepared = call(*f.controller, command::BeginPreparation{}, 1);
  EXPECT_EQ(prepared["status"], "preparing");
  EXPECT_EQ(prepared["egressMessage"], "正在准备连接");
  EXPECT_EQ(prepared["connecting"], true);
  EXPECT_EQ(prepared["networkClean"], false);
  json failed = call(*f.controller, command::PreparationFailed{"套餐已到期"}, 1);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "套餐已到期");
  EXPECT_EQ(f.alerts->seen().size(), 1u);
  // A stop clears the failure.
  EXPECT_EQ(call(*f.controller, command::Stop{}, 2), stopped());
  // Neither is ever a request to the daemon.
  EXPECT_TRUE(f.daemon.requests().empty());
}

// A preparation that fails while a connection was up keeps the connection:
// only the error is reported, and no alert.
TEST(ServiceController, AFailedPreparationKeepsAConnectionThatWasUp) {
  Fixture f([](const json&, uint64_t) { return TestDaemon::reply({{"status", "connected"}, {"connected", true}}); });
  f.mark_installed();
  ASSERT_EQ(call(*f.controller, command::Status{})["connected"], true);
  EXPECT_EQ(call(*f.controller, command::BeginPreparation{}, 1)["status"], "preparing");
  json kept = call(*f.controller, command::PreparationFailed{"配置无效"}, 1);
  EXPECT_EQ(kept["status"], "connected");
  EXPECT_EQ(kept["connected"], true);
  EXPECT_EQ(kept["error"], "配置无效");
  EXPECT_TRUE(f.alerts->seen().empty());
}

}  // namespace
}  // namespace qv::app::daemon

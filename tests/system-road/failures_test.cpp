// The failures a user meets, in the real window driven through WebKit's
// WebDriver, each photographed (the whole screen, so a native alert over the
// window shows too) and each leaving the network as it was:
//   - the proxy servers cannot be reached: the alert with the network hint;
//   - the daemon is not installed: the administrator prompt (a stand-in
//     pkexec answered by a root agent) dismissed, refused, then granted, and
//     the real installer puts the daemon in place;
//   - the daemon is killed while connected: once it is back the page shows
//     the tunnel down, and the resolver is the user's again; killed and not
//     back, the page stops claiming protection at the first failed status;
//   - the device limit: the panel's retry signs in with the service's token;
//   - the service rejects the session (HTTP 401): the page signs out, the
//     tunnel stops, and connecting asks for sign-in;
//   - the account service behind a rejecting route: Connect fails at once,
//     the page behind the alert already shows it when the alert appears,
//     and the alert speaks the window's language, not the desktop's;
//   - the daemon gone and not back, its installer refused: Connect says the
//     VPN service is not running and what to do.
// Screenshots go to artifacts/window-road/failure-*.png.
#include <gtest/gtest.h>

#include <iostream>

#include "app/backend/connection/tests/road/authorization_agent.h"
#include "daemon-road/daemon_road_world.h"
#include "helper/service/tests/daemon_process.h"
#include "netns/netns.h"
#include "peers/service/test_service.h"
#include "system-road/window_road_test.h"
#include "system-road/window_road_world.h"
#include "user_session.h"

namespace qv::system_road {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qv::app::road::AuthorizationAgent;

// The engine's sentence for servers it could not reach.
constexpr const char* kUnreachable = "QuorCore could not establish the selected endpoint";

class WindowFailures : public WindowRoadTest {
 protected:
  std::string phase() { return world_->phase(); }

  // The connection state the page polls, until its "status" is `wanted` (bounded)
  // and, when `error` is given, its error is that text: a second failure in a
  // row is told from the first one still shown by its error.
  json wait_status(const std::string& wanted, const std::string& error = {}) {
    json status;
    page().wait_until([&] {
      status = invoke("vpn_status");
      return status.is_object() && status["data"].is_object() && status["data"].value("status", "") == wanted &&
             (error.empty() || status["data"].value("error", "") == error);
    }, 180s);
    return status;
  }

  // Signs in through the form with the code the service mailed.
  void sign_in() { world_->sign_in("user@example.com"); }

  // The application's visible top-level windows: the main window, and the
  // alert when one is open over it.
  int app_windows() {
    std::string out;
    qc::testing::run_command("DISPLAY=" + world_->user().display() + " xdotool search --onlyvisible --pid " +
                                 std::to_string(world_->app_pid()) + " 2>/dev/null | wc -l",
                             &out);
    return std::atoi(out.c_str());
  }
  bool wait_alert() {
    return page().wait_until([&] { return app_windows() >= 2; }, 60s);
  }

  // The whole screen, so the alert over the window is in the picture, and
  // the page's own rendering beside it.
  std::string screen_shot(const std::string& name) {
    std::cout << "screenshot: " << world_->screenshot(name + "-page") << std::endl;
    return WindowRoadTest::screen_shot(name);
  }

  // The daemon and the window up, signed in, the tunnel connected.
  void connected() {
    world_->start_daemon();
    world_->start_app();
    sign_in();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(toggle_to("connected")) << world_->app_log();
  }

  // The titles of the application's visible windows (the alert is titled).
  std::string window_names() {
    std::string out;
    qc::testing::run_command("export DISPLAY=" + world_->user().display() +
                                 "; for w in $(xdotool search --onlyvisible --pid " + std::to_string(world_->app_pid()) +
                                 " 2>/dev/null); do xdotool getwindowname $w; done",
                             &out);
    return out;
  }

  // The connect button's phase the moment the alert titled `title` is seen:
  // the windows are looked at again as soon as one look ends, so the page's
  // own status poll (about once a second) cannot catch up before the phase
  // is read. "no alert" when none came.
  std::string phase_when_the_alert_appears(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (window_names().find(title) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return "no alert";
    }
    return phase();
  }

  // Chooses the page's language the way a user does, in the settings.
  void choose_language(const std::string& code) {
    page().click_on("#nav-settings");
    page().click_on("#settings-language-row");
    page().click_on("#language-option-" + code);
    page().click_on("#nav-home");
  }

  // The kernel refuses every new connection to the account service at once
  // (a rejecting route in the client namespace); what the application sends
  // on a connection it made before is dropped without a word.
  void reject_route_to_service() {
    int port = 0;
    world_->with_service([&](qv::testing::TestService& service) { port = service.port(); });
    ASSERT_EQ(world_->network().client().run("ip rule add pref 10 lookup local && ip rule del pref 0 && "
                                             "ip rule add pref 5 to 127.0.0.1 ipproto tcp dport " +
                                             std::to_string(port) + " unreachable"),
              0);
  }
  // The client namespace's rules as they were.
  void accept_route_to_service() {
    EXPECT_EQ(world_->network().client().run("ip rule del pref 5 && ip rule add pref 0 lookup local && "
                                             "ip rule del pref 10"),
              0);
  }

  // Connect with the service refused: the failure is the service out of
  // reach, shown at once (not after the time-outs meant for a silent
  // service), with the alert titled `title` over the window.
  void connect_refused(const std::string& title, const std::string& shot) {
    const auto clicked = std::chrono::steady_clock::now();
    world_->click_toggle();
    const std::string behind = phase_when_the_alert_appears(title);
    EXPECT_EQ(behind, "off") << "when the alert appeared the page behind it showed \"" << behind << "\"";
    json status;
    page().wait_until([&] {
      status = invoke("vpn_status");
      const std::string error = status["data"].is_object() ? status["data"].value("error", "") : "";
      return status["data"].is_object() && status["data"].value("status", "") == "failed" &&
             error.rfind("连接 PQS05 服务失败：", 0) == 0;
    }, 120s);
    const auto took = std::chrono::steady_clock::now() - clicked;
    const std::string error = status["data"].value("error", "");
    EXPECT_EQ(error.rfind("连接 PQS05 服务失败：", 0), 0u) << status;
    EXPECT_EQ(error.find("timed out"), std::string::npos) << error;
    EXPECT_LT(took, 15s) << "Connect waited for a silent service: " << error;
    std::cout << "the failure showed after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms: " << error << std::endl;
    ASSERT_TRUE(wait_alert()) << "no alert over the window";
    EXPECT_TRUE(page().wait_until([&] { return window_names().find(title) != std::string::npos; }, 30s))
        << "the alert is not in the window's language: " << window_names();
    EXPECT_TRUE(wait_phase("off"));
    screen_shot(shot);
  }

  void expect_network_as_before() {
    std::string difference;
    EXPECT_TRUE(world_->network_as_before(&difference)) << difference;
  }
};

TEST_F(WindowFailures, ProxyUnreachableShowsTheNetworkHint) {
  // The account's servers are where nothing listens.
  json payload = world_->account_payload();
  for (json& line : payload["connection"]["lines"]) {
    std::string uri = line["connectUri"];
    const size_t at = uri.find('@');
    line["connectUri"] = uri.substr(0, at + 1) + "10.231.0.1:9" + uri.substr(uri.find_first_of("?#/", at));
  }
  world_->with_service([&](qv::testing::TestService& service) { service.set_state({{"payload", payload}}); });
  world_->start_daemon();
  world_->start_app();
  sign_in();

  world_->click_toggle();
  json status = wait_status("failed");
  EXPECT_EQ(status["data"]["error"], kUnreachable) << status;
  ASSERT_TRUE(wait_alert()) << "no alert over the window";
  EXPECT_TRUE(wait_phase("off"));
  screen_shot("failure-proxy-unreachable");
  expect_network_as_before();
}

TEST_F(WindowFailures, DaemonNotInstalledPromptDismissedRefusedThenGranted) {
  qv::helper::testing::ScratchDir package;
  const std::string root = package.file("root");
  qv::app::road::stage_package(root, QV_INSTALLABLE_HELPER, QV_ENGINE_LIBRARY, QV_HELPER_DIST_DIR);
  AuthorizationAgent agent(package, [&](const std::vector<std::string>& argv) {
    if (argv != std::vector<std::string>{qv::app::road::kInstallerPath}) return 127;
    if (const int status = qv::app::road::run_real_installer(root, QV_HELPER_DIST_DIR); status != 0) return status;
    world_->start_daemon();  // as the installed socket would start it
    return 0;
  });
  world_->settings()["installedHelper"] = root + qv::app::road::kInstalledHelper;
  world_->settings()["pkexec"] = agent.pkexec();
  world_->start_app();
  sign_in();

  // Dismissed: the attempt ends quietly, with the cancellation as its error.
  agent.answer_with(AuthorizationAgent::Answer::Dismiss);
  world_->click_toggle();
  json status = wait_status("failed");
  EXPECT_EQ(status["data"]["error"], "Authorization canceled. Click Connect when you are ready.") << status;
  EXPECT_TRUE(wait_phase("off"));
  EXPECT_EQ(app_windows(), 1);
  screen_shot("failure-install-prompt-dismissed");

  // Refused: the alert says the set-up did not finish.
  agent.answer_with(AuthorizationAgent::Answer::Refuse);
  world_->click_toggle();
  status = wait_status("failed", "VPN 设置未完成，请重试（127/0）");
  EXPECT_EQ(status["data"]["error"], "VPN 设置未完成，请重试（127/0）") << status;
  EXPECT_TRUE(wait_alert()) << "no alert over the window";
  EXPECT_TRUE(wait_phase("off"));
  screen_shot("failure-install-prompt-refused");
  EXPECT_FALSE(std::filesystem::exists(root + qv::app::road::kInstalledHelper));
  EXPECT_FALSE(world_->daemon_running());

  // Granted: the next click installs the daemon and connects.
  agent.answer_with(AuthorizationAgent::Answer::Grant);
  world_->click_toggle();
  ASSERT_TRUE(wait_phase("connected")) << world_->app_log();
  EXPECT_TRUE(std::filesystem::exists(root + qv::app::road::kInstalledHelper));
  EXPECT_EQ(world_->user_fetch("a.test"), std::optional<std::string>("sink"));
  EXPECT_EQ(app_windows(), 1) << "the refusal's alert stayed open";
  screen_shot("failure-install-prompt-granted");
  EXPECT_EQ(agent.asked().size(), 3u);

  EXPECT_TRUE(toggle_to("off"));
  EXPECT_EQ(wait_status("stopped")["data"]["networkClean"], true);
  expect_network_as_before();
}

TEST_F(WindowFailures, DaemonKilledWhileConnected) {
  connected();
  if (HasFatalFailure()) return;

  world_->kill_daemon();
  // Its service manager starts it again; the new daemon puts the resolver back.
  world_->start_daemon();
  EXPECT_TRUE(wait_phase("off")) << "the page still shows the tunnel up";
  EXPECT_EQ(wait_status("stopped")["data"]["connected"], false);
  screen_shot("failure-daemon-killed");
  expect_network_as_before();

  // And connecting works again.
  EXPECT_TRUE(toggle_to("connected")) << world_->app_log();
  EXPECT_TRUE(toggle_to("off"));
  EXPECT_EQ(wait_status("stopped")["data"]["networkClean"], true);
  expect_network_as_before();
}

// Killed and not started again at once (no service manager brings it back
// before the next poll): the first status that finds nobody on the socket
// ends the page's claim of protection. The next knock on the socket starts
// the daemon again (here the test does what the socket unit would), and the
// new daemon gives the user's resolver back.
TEST_F(WindowFailures, DaemonKilledAndNotBackEndsTheClaimOfProtection) {
  connected();
  if (HasFatalFailure()) return;
  const std::string connected_message = page().text_of("#vpn-status-message");

  world_->kill_daemon();
  EXPECT_TRUE(wait_phase("off", 60s)) << "the page still shows the tunnel up: " << page().text_of("#vpn-status-message");
  json status = wait_status("unavailable");
  EXPECT_EQ(status["data"]["connected"], false) << status;
  EXPECT_EQ(status["data"]["networkClean"], false) << status;
  EXPECT_FALSE(page().find("#vpn-running-timer")) << "the connected time runs on";
  const std::string message = page().text_of("#vpn-status-message");
  EXPECT_EQ(message, "The VPN service stopped. Click Connect to start it again.") << "was: " << connected_message;
  screen_shot("failure-daemon-gone");

  world_->start_daemon();
  EXPECT_EQ(wait_status("stopped")["data"]["connected"], false);
  EXPECT_TRUE(page().wait_until([&] { return page().text_of("#vpn-status-message") != message; }, 60s));
  expect_network_as_before();
  screen_shot("failure-daemon-gone-back");

  EXPECT_TRUE(toggle_to("connected")) << world_->app_log();
  EXPECT_TRUE(toggle_to("off"));
  expect_network_as_before();
}

// The daemon gone and not back; Connect asks for its installer, which would
// start it again, and the administrator refuses. The user learns that the
// VPN service is not running and what to do, not that a set-up "did not
// finish"; once the daemon is back, Connect works.
TEST_F(WindowFailures, DaemonGoneAndItsInstallerRefusedSaysTheServiceIsNotRunning) {
  qv::helper::testing::ScratchDir scratch;
  AuthorizationAgent agent(scratch, [](const std::vector<std::string>&) { return 127; });
  agent.answer_with(AuthorizationAgent::Answer::Refuse);
  world_->settings()["pkexec"] = agent.pkexec();
  world_->app_environment() = {"LANG=en_US.UTF-8"};
  connected();
  if (HasFatalFailure()) return;
  choose_language("en");

  world_->kill_daemon();
  EXPECT_TRUE(wait_phase("off", 60s));
  wait_status("unavailable");
  world_->click_toggle();
  const std::string not_running = "VPN 服务未运行，请重启电脑或重新安装 Quorvelin 后重试";
  json status = wait_status("failed", not_running);
  EXPECT_EQ(status["data"]["error"], not_running) << status;
  EXPECT_EQ(agent.asked().size(), 1u) << "the installer that starts the daemon again was not asked";
  EXPECT_TRUE(wait_alert()) << "no alert over the window";
  EXPECT_TRUE(wait_phase("off"));
  screen_shot("failure-daemon-not-running");

  world_->start_daemon();
  EXPECT_TRUE(toggle_to("connected")) << world_->app_log();
  EXPECT_TRUE(toggle_to("off"));
  expect_network_as_before();
}

// An English window on a Chinese desktop: the service refusing, Connect
// fails at once and the alert is English like the window.
TEST_F(WindowFailures, ServiceRefusedFailsAtOnceWithTheAlertInTheWindowsLanguage) {
  world_->app_environment() = {"LANG=zh_CN.UTF-8", "LANGUAGE=zh_CN"};
  world_->start_daemon();
  world_->start_app();
  sign_in();
  if (HasFatalFailure()) return;
  choose_language("en");
  reject_route_to_service();
  if (HasFatalFailure()) return;
  connect_refused("Couldn't connect", "failure-service-refused-en-on-zh-desktop");
  accept_route_to_service();
  expect_network_as_before();
}

// Arabic, Russian, Turkish and Vietnamese windows on a desktop without a
// locale: each alert speaks the window's language, not English.
TEST_F(WindowFailures, AlertsFollowEveryLanguageTheWindowShows) {
  world_->app_environment() = {"-u", "LANG", "-u", "LANGUAGE", "-u", "LC_ALL", "-u", "LC_MESSAGES"};
  world_->start_daemon();
  world_->start_app();
  sign_in();
  if (HasFatalFailure()) return;
  reject_route_to_service();
  if (HasFatalFailure()) return;
  const std::pair<const char*, const char*> languages[] = {
      {"ar", "تعذر الاتصال"}, {"ru", "Не удалось подключиться"}, {"tr", "Bağlanılamadı"}, {"vi", "Chưa thể kết nối"}};
  for (const auto& [code, title] : languages) {
    SCOPED_TRACE(code);
    choose_language(code);
    connect_refused(title, std::string("failure-service-refused-") + code + "-no-lang");
  }
  accept_route_to_service();
  expect_network_as_before();
}

// The device-limit panel's "removed one, sign in again" reaches the service
// with the token it handed out, and signs in once a device is gone.
TEST_F(WindowFailures, DeviceLimitRetrySignsInWithTheServicesToken) {
  world_->with_service([](qv::testing::TestService& service) {
    service.set_state({{"check_codes", true},
                       {"device_limit", {{"limit", 2}, {"used", 2}, {"token", "retry-token-1"}, {"removed", false}}}});
  });
  world_->start_daemon();
  world_->start_app();
  const std::string email = "user@example.com";
  page().click_on("#vpn-toggle-btn");
  page().type(page().wait_for("#auth-email"), email);
  page().click_on("#auth-send-code-btn");
  std::string code;
  ASSERT_TRUE(page().wait_until([&] {
    world_->with_service([&](qv::testing::TestService& service) { code = service.mailed_code(email); });
    return !code.empty();
  }, 120s));
  page().type(page().wait_for("#auth-code"), code);
  page().click_on("#auth-submit-btn");
  page().wait_for("#device-limit-panel");
  screen_shot("device-limit-panel");

  // One device removed elsewhere; the retry goes without a code.
  world_->with_service([](qv::testing::TestService& service) {
    service.set_state({{"device_limit", {{"limit", 2}, {"used", 1}, {"token", "retry-token-1"}, {"removed", true}}}});
  });
  page().click_on("#device-limit-retry-btn");
  EXPECT_TRUE(page().wait_until([&] { return !page().find("#auth-view") && page().find("#vpn-toggle-btn"); }, 120s))
      << "still on the sign-in form: " << page().text_of("#auth-view");
  std::vector<qv::testing::RecordedRequest> logins;
  world_->with_service([&](qv::testing::TestService& service) { logins = service.requests_to("/api/app/login-or-register"); });
  ASSERT_EQ(logins.size(), 2u) << "the retry never reached the service";
  EXPECT_EQ(logins[1].body, R"({"deviceLimitRetryToken":"retry-token-1","email":"user@example.com"})");
  screen_shot("device-limit-retry-signed-in");
}

TEST_F(WindowFailures, SessionRejectedReturnsToSignIn) {
  connected();
  if (HasFatalFailure()) return;

  // The service ends the session: every authenticated call is answered 401.
  world_->with_service([](qv::testing::TestService& service) {
    service.set_state({{"session_token", "token-of-another-session"}});
    service.script({{"method", "GET"}, {"path", "/api/app/devices"}, {"status", 401},
                    {"json", {{"error", "登录已失效，请重新登录"}, {"code", "SESSION_REVOKED"}}}});
  });
  // The page's next device poll finds it, signs out (the tunnel stops first) and starts again.
  std::vector<qv::testing::RecordedRequest> logouts;
  ASSERT_TRUE(page().wait_until([&] {
    world_->with_service([&](qv::testing::TestService& service) { logouts = service.requests_to("/api/app/logout"); });
    return !logouts.empty();
  }, 120s)) << world_->app_log();
  EXPECT_EQ(logouts[0].header("authorization"), "Bearer token-0001");
  EXPECT_TRUE(wait_phase("off"));
  EXPECT_EQ(wait_status("stopped")["data"]["connected"], false);
  expect_network_as_before();

  // Connecting now asks for sign-in.
  world_->click_toggle();
  EXPECT_TRUE(page().wait_until([&] { return page().find("#auth-view").has_value(); }, 60s));
  screen_shot("failure-session-rejected");
}

}  // namespace
}  // namespace qv::system_road

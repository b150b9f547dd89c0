// The failures a user meets on the connection road, each with the text the
// page (or the alert over it) shows and nothing of the tunnel left behind:
//   - the proxy servers cannot be reached;
//   - the daemon is not installed: the administrator prompt (a stand-in pkexec
//     whose answers a test agent running as root gives) is dismissed, refused,
//     then granted, and the real installer puts the daemon in place;
//   - the daemon is killed while connected: the back end reports the tunnel
//     gone once the daemon is back, and the restarted daemon puts the DNS back;
//   - the service rejects the session (HTTP 401): the page's sign-out stops
//     the tunnel and forgets the session, and the next start asks for sign-in.

#include "authorization_agent.h"
#include "connection_road_fixture.h"
#include "app/native/texts/failure_alert_text.h"

namespace qv::app::road {
namespace {

namespace fs = std::filesystem;

// The texts the user sees.
constexpr const char* kAlertTitle = "暂时无法连接";
constexpr const char* kEngineFailureHint = "请检查网络后重试，或选择极速模式。";
constexpr const char* kAlertButton = "好";
constexpr const char* kAuthorizationNotice = "请在系统窗口授权，随后将自动连接";
constexpr const char* kAuthorizationCancelled = "已取消授权。准备好后，点连接即可重试。";

// The account payload with every server URI's "@host:port" replaced by `to`.
json payload_with_servers_at(const DaemonRoadWorld& world, const std::string& to) {
  json payload = payload_for(world);
  for (json& line : payload["connection"]["lines"]) {
    std::string uri = line["connectUri"];
    const size_t at = uri.find('@');
    const size_t end = uri.find_first_of("?#/", at);
    line["connectUri"] = uri.substr(0, at + 1) + to + uri.substr(end);
  }
  return payload;
}

// ---------------------------------------------------------------------------

struct UnreachableCase {
  const char* name;
  const char* servers_at;  // where the payload says the proxy servers are
};

void PrintTo(const UnreachableCase& c, std::ostream* out) { *out << c.name; }

class ProxyUnreachable : public ConnectionRoad, public ::testing::WithParamInterface<UnreachableCase> {};

// Nothing answers where the servers should be: the connect fails with the
// engine's sentence in the status and the network hint in the alert, and the
// daemon leaves the network as it found it.
TEST_P(ProxyUnreachable, ConnectFailsWithTheNetworkHintAndLeavesNothing) {
  service_.set_state({{"payload", payload_with_servers_at(*world_, GetParam().servers_at)}});
  start_daemon();
  start_back_end();

  json toggled = ask("toggle");
  ASSERT_EQ(toggled["message"], "正在准备 Quorvelin VPN") << toggled;
  ASSERT_EQ(ask("idle")["idle"], true);
  json status = status_until_phase("failed");
  ASSERT_EQ(status["data"]["status"], "failed") << status;
  EXPECT_EQ(status["data"]["connected"], false) << status;
  EXPECT_EQ(status["data"]["connecting"], false) << status;
  // The engine's own sentence; the alert turns it into the network hint.
  const std::string error = "QuorCore could not establish the selected endpoint";
  EXPECT_EQ(status["data"]["error"], error) << status;
  EXPECT_EQ(status["data"]["egressMessage"], error) << status;

  json alerts = ask("alerts")["alerts"];
  ASSERT_EQ(alerts.size(), 1u) << alerts;
  EXPECT_EQ(alerts[0], (json{{"title", kAlertTitle}, {"text", kEngineFailureHint}, {"button", kAlertButton}}));

  // The failure stays on screen: later polls answer it without a new alert.
  EXPECT_EQ(ask("status")["data"]["error"], error);
  EXPECT_TRUE(ask("alerts")["alerts"].empty());

  EXPECT_TRUE(network_restored());
  EXPECT_EQ(read_file(dir_.file("resolv.conf")), kResolvConfBefore);
  EXPECT_EQ(client_processes(), std::set<pid_t>{daemon_->pid()});
  // The daemon agrees: its stop finds nothing to undo.
  json stopped = ask("disconnect");
  EXPECT_EQ(stopped["message"], "已断开网络保护") << stopped;
  EXPECT_EQ(stopped["data"]["networkClean"], true) << stopped;
  EXPECT_EQ(stopped["data"]["connected"], false) << stopped;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ProxyUnreachable,
    ::testing::Values(UnreachableCase{"ServerDown", "10.231.0.1:9"},      // the host answers, no server listens
                      UnreachableCase{"HostSilent", "10.231.0.77:443"}),  // nothing answers at all
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

class DaemonNotInstalled : public ConnectionRoad {
 protected:
  void SetUp() override {
    ConnectionRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = dir_.file("root");
    stage_package(root_, QV_INSTALLABLE_HELPER, QV_ENGINE_LIBRARY, QV_HELPER_DIST_DIR);
    installed_ = root_ + kInstalledHelper;
  }

  // The administrator granted it: the real installer runs as root below the
  // test's root, and the daemon it installed starts as its socket would
  // start it.
  int install_and_start(const std::vector<std::string>& argv) {
    if (argv != std::vector<std::string>{kInstallerPath}) return 127;
    if (const int status = run_real_installer(root_, QV_HELPER_DIST_DIR); status != 0) return status;
    daemon_ = std::make_unique<Child>(in_installed_layout(
        root_, {"/usr/bin/ip", "netns", "exec", world_->client().name(), installed_, "--config",
                dir_.file("helper.conf"), "--socket", socket_}));
    return qv::helper::testing::wait_for_listener(socket_) ? 0 : 1;
  }

  std::string root_, installed_;
};

// The first connect finds no daemon: the administrator prompt appears. A
// dismissed prompt and a refused one each end the attempt with their text and
// install nothing; granted, the installer puts the daemon in place and the
// same click connects.
TEST_F(DaemonNotInstalled, PromptDismissedRefusedThenGranted) {
  AuthorizationAgent agent(dir_, [this](const std::vector<std::string>& argv) { return install_and_start(argv); });
  start_back_end(installed_, agent.pkexec());

  struct Refusal {
    AuthorizationAgent::Answer answer;
    std::string error;
    bool alert;
  };
  const Refusal refusals[] = {
      {AuthorizationAgent::Answer::Dismiss, kAuthorizationCancelled, false},
      {AuthorizationAgent::Answer::Refuse, "VPN 设置未完成，请重试（127/0）", true},
  };
  for (const Refusal& refusal : refusals) {
    agent.answer_with(refusal.answer);
    agent.hold(true);
    json toggled = ask("toggle");
    ASSERT_EQ(toggled["message"], "正在准备 Quorvelin VPN") << toggled;
    ASSERT_EQ(ask("idle")["idle"], true);
    // While the prompt is open the page shows the connect in progress and why it waits.
    json waiting = status_until_phase("authorizing");
    EXPECT_EQ(waiting["data"]["egressMessage"], kAuthorizationNotice) << waiting;
    EXPECT_EQ(waiting["data"]["connecting"], true) << waiting;
    EXPECT_EQ(waiting["data"]["connected"], false) << waiting;
    agent.hold(false);
    json status = status_until_phase("failed");
    EXPECT_EQ(status["data"]["error"], refusal.error) << status;
    EXPECT_EQ(status["data"]["connected"], false) << status;
    json alerts = ask("alerts")["alerts"];
    if (refusal.alert) {
      ASSERT_EQ(alerts.size(), 1u) << alerts;
      // The alert is the short form of the failure, in the test's language (Chinese).
      const std::string body = qv::native::failure_alert_body(refusal.error, 0);
      EXPECT_EQ(alerts[0], (json{{"title", kAlertTitle}, {"text", body}, {"button", kAlertButton}}));
    } else {
      EXPECT_TRUE(alerts.empty()) << alerts;
    }
    EXPECT_FALSE(fs::exists(installed_));
    EXPECT_FALSE(daemon_);
    EXPECT_TRUE(client_processes().empty());
    EXPECT_EQ(back_end_children(), "");
    EXPECT_EQ(world_->network_snapshot(), network_before_);
  }
  EXPECT_EQ(agent.asked().size(), 2u);

  agent.answer_with(AuthorizationAgent::Answer::Grant);
  connect_and_fetch();
  EXPECT_EQ(agent.asked(), (std::vector<std::vector<std::string>>(3, {kInstallerPath})));
  EXPECT_TRUE(fs::exists(installed_));
  EXPECT_TRUE(ask("alerts")["alerts"].empty());

  json stopped = ask("disconnect");
  EXPECT_EQ(stopped["message"], "已断开网络保护") << stopped;
  EXPECT_EQ(status_until(false)["data"]["connected"], false);
  EXPECT_TRUE(network_restored());
  EXPECT_EQ(read_file(dir_.file("resolv.conf")), kResolvConfBefore);
}

// ---------------------------------------------------------------------------

class DaemonKilled : public ConnectionRoad {};

// The daemon dies without a word while the tunnel is up. The kernel takes the
// device and its routes with it; the resolver file still names the tunnel's
// DNS until the daemon comes back (as its service manager restarts it) and
// puts the user's file back. Meanwhile the status no longer reports the
// tunnel, and a disconnect tells the user the service is unavailable; once the daemon is back the back end reports the
// tunnel down, and a new connect works.
TEST_F(DaemonKilled, RestartRestoresDnsAndTheAppSeesTheTunnelGone) {
  start_daemon();
  start_back_end();
  connect_and_fetch();
  const std::string tunnel_resolv_conf = read_file(dir_.file("resolv.conf"));
  ASSERT_NE(tunnel_resolv_conf, kResolvConfBefore);

  daemon_->signal(SIGKILL);
  EXPECT_EQ(daemon_->wait(60s), 128 + SIGKILL);
  daemon_.reset();
  EXPECT_TRUE(client_processes().empty());
  EXPECT_TRUE(network_restored()) << "the tunnel device outlived its daemon";
  EXPECT_EQ(read_file(dir_.file("resolv.conf")), tunnel_resolv_conf) << "the killed daemon cleaned up after all";
  // The first status that finds nobody listening no longer reports the tunnel.
  json gone = ask("status");
  EXPECT_EQ(gone["data"]["connected"], false) << gone;
  EXPECT_EQ(gone["data"]["connecting"], false) << gone;
  EXPECT_EQ(gone["data"]["status"], "unavailable") << gone;
  // A disconnect while nothing listens: the page's message is the channel's.
  json unanswered = ask("disconnect");
  EXPECT_EQ(unanswered, (json{{"commandError", "VPN 服务暂不可用，请重新连接"}}));

  start_daemon();
  json status = status_until_phase("stopped");
  EXPECT_EQ(status["data"]["status"], "stopped") << status;
  EXPECT_EQ(status["data"]["networkClean"], true) << status;
  EXPECT_EQ(read_file(dir_.file("resolv.conf")), kResolvConfBefore);
  EXPECT_EQ(status["data"]["connected"], false) << status;
  EXPECT_EQ(status["data"]["connecting"], false) << status;
  EXPECT_TRUE(ask("alerts")["alerts"].empty());
  EXPECT_EQ(world_->network_snapshot(), network_before_);

  connect_and_fetch();
  json stopped = ask("disconnect");
  EXPECT_EQ(stopped["message"], "已断开网络保护") << stopped;
  EXPECT_EQ(status_until(false)["data"]["connected"], false);
}

// ---------------------------------------------------------------------------

class SessionRejected : public ConnectionRoad {};

// While connected, the service ends the session: every authenticated call is
// answered 401. A restart's restore asks for sign-in (keeping the token, as it
// must not decide alone); the device poll's refusal text is the one the page
// treats as a lost session, so the page signs out: the tunnel stops first, the
// service hears the sign-out, the token and the session file are gone, and
// the next restore asks for sign-in again.
TEST_F(SessionRejected, SignOutStopsTheTunnelAndForgetsTheSession) {
  start_daemon();
  start_back_end();
  connect_and_fetch();
  ASSERT_EQ(ask("session"), (json{{"held", true}, {"stored", true}}));
  ASSERT_TRUE(fs::exists(dir_.file("home/.local/share/HalvoMac/session.json")));

  service_.set_state({{"session_token", "token-of-another-session"}});
  service_.script({{"method", "GET"}, {"path", "/api/app/devices"}, {"status", 401},
                   {"json", {{"error", "登录已失效，请重新登录"}, {"code", "SESSION_REVOKED"}}}});

  json restored = ask("ready");
  EXPECT_EQ(restored["ok"], true) << restored;
  EXPECT_EQ(restored["message"], "等待登录") << restored;
  EXPECT_TRUE(restored["app"].is_null()) << restored;
  EXPECT_EQ(ask("session"), (json{{"held", true}, {"stored", true}}));

  json devices = ask("devices");
  EXPECT_EQ(devices["ok"], false) << devices;
  EXPECT_EQ(devices["message"], "登录已失效，请重新登录") << devices;

  json signed_out = ask("logout");
  EXPECT_EQ(signed_out["ok"], true) << signed_out;
  EXPECT_EQ(signed_out["message"], "已退出登录") << signed_out;
  // The tunnel is down before the session goes.
  EXPECT_EQ(world_->network_snapshot(), network_before_);
  EXPECT_EQ(read_file(dir_.file("resolv.conf")), kResolvConfBefore);
  EXPECT_EQ(ask("status")["data"]["connected"], false);
  EXPECT_EQ(client_processes(), std::set<pid_t>{daemon_->pid()});
  EXPECT_EQ(ask("session"), (json{{"held", false}, {"stored", false}}));
  EXPECT_FALSE(fs::exists(dir_.file("home/.local/share/HalvoMac/session.json")));
  const auto logouts = service_.requests_to("/api/app/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].header("authorization"), "Bearer token-0001");

  const size_t before = service_.requests().size();
  json again = ask("ready");
  EXPECT_EQ(again["message"], "等待登录") << again;
  EXPECT_TRUE(again["app"].is_null()) << again;
  EXPECT_EQ(service_.requests().size(), before) << "a signed-out restore asked the service";
}

}  // namespace
}  // namespace qv::app::road

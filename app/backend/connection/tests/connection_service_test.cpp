// The connection commands on their whole road inside the application: the
// back end's daemon road, the real controller of the helper daemon,
// a daemon stand-in on a real Unix socket that records what it receives, and
// the Python test service for the account payload and the AI-service exit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/backend/account/account_commands.h"
#include "app/backend/account/session_file.h"
#include "app/backend/account/tests/account_fixture.h"
#include "app/backend/tasks/background.h"
#include "app/backend/connection/configuration_slot.h"
#include "app/backend/connection/ai_egress.h"
#include "app/backend/connection/connect.h"
#include "app/backend/connection/country.h"
#include "app/backend/connection/restore.h"
#include "app/backend/connection/route_mode.h"
#include "app/backend/connection/status.h"
#include "app/backend/connection/tests/daemon_stand_in.h"
#include "app/backend/daemon/intents.h"
#include "app/backend/daemon/previous_controller.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/daemon/tunnel_stop.h"
#include "app/backend/tasks/awaiting.h"
#include "app/backend/settings/settings_commands.h"
#include "app/backend/updates/update_check.h"
#include "helper/protocol/tunnel_phase.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using account::testing::MemoryStore;
using account::testing::TempHome;
using testing::DaemonStandIn;

// An application handle whose exit and show-window requests do nothing, so commands that would
// touch the window run without one.
class NoWindow : public AppHandle {
 public:
  void request_exit(int) override {}
  void show_main_window() override {}
};

// Collects alert texts under a mutex, because background connect tasks may raise alerts while the
// test thread reads them. shown() returns a copy taken under the lock.
class RecordedAlerts : public daemon::FailureAlerts {
 public:
  void show(const std::string&, const std::string& text, const std::string&) override {
    std::lock_guard lock(m);
    texts.push_back(text);
  }
  void dismiss() override {}
  std::vector<std::string> shown() {
    std::lock_guard lock(m);
    return texts;
  }
  std::mutex m;
  std::vector<std::string> texts;
};

// A command body that waits for the daemon, run to its end.
CommandResult run(boost::asio::awaitable<CommandResult> body) { return block_on(std::move(body)); }

// A failed command is recorded as a test failure, and an empty BridgeResponse is returned. The
// caller's later checks then fail softly instead of reading a missing variant.
BridgeResponse response_of(const CommandResult& r) {
  if (auto* e = std::get_if<CommandError>(&r)) ADD_FAILURE() << "command failed: " << e->text;
  return std::holds_alternative<BridgeResponse>(r) ? std::get<BridgeResponse>(r) : BridgeResponse{};
}

// The reverse of response_of: a successful answer is the failure, and its JSON is printed to show
// what came back.
std::string error_of(const CommandResult& r) {
  if (auto* e = std::get_if<CommandError>(&r)) return e->text;
  ADD_FAILURE() << "expected a failed command, got " << std::get<BridgeResponse>(r).to_json();
  return {};
}

// Counts occurrences, searching again one character past each hit, so overlapping hits are
// counted. For example, "aaa" with "aa" gives 2.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Three connectable lines and three directions. DE maps to the Hong Kong line, so a DE exit still
// resolves to a candidate. The smartPool object reaches the daemon re-serialised as the string
// {"policyId":"p1"}.
json account_payload() {
  json payload = json::parse(R"({
    "user": {"guest": false, "email": "user@example.com", "planName": "Pro"},
    "access": {"hasPlan": true, "enabled": true},
    "connection": {
      "lines": [
        {"id": "hk-1", "name": "Hong Kong 1", "region": "HK", "status": "ok",
         "connectUri": "vless://secret@hk.example:443?security=reality"},
        {"id": "jp-1", "name": "Tokyo 1", "region": "JP", "status": "ok",
         "connectUri": "vless://secret@jp.example:443?security=reality"},
        {"id": "us-1", "name": "New York 1", "region": "US", "status": "ok",
         "connectUri": "vless://secret@us.example:443?security=reality"}],
      "directions": {"items": [{"countryCode": "JP", "lineIds": ["jp-1"]},
                               {"countryCode": "US", "lineIds": ["us-1"]},
                               {"countryCode": "DE", "lineIds": ["hk-1"]}]},
      "smartPool": {"policyId": "p1"}}})");
  return payload;
}

class ConnectionRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tokens live in memory stores for the test, so no real keychain is touched. TearDown clears
    // the override.
    account::set_token_stores_for_tests(account::TokenStores{&protected_store, &legacy_store});
    service.set_state({{"payload", account_payload()}});
    // The daemon counts as installed: a root-owned file stands for its executable.
    installed = home.dir / "quorvelin-helper";
    std::ofstream(installed) << "helper";
    daemon::ServiceControllerOptions options;
    options.client.socket_path = daemon.path();
    options.client.daemon_uid = ::geteuid();
    options.client.short_timeout = 20s;
    options.client.long_timeout = 60s;
    options.installed_helper = installed.string();
    options.installed_owner = ::geteuid();
    controller = std::make_shared<daemon::ServiceController>(options);
    controller->set_alerts(alerts);
    // Registered as the process-wide controller used by the commands. It is cleared only after
    // background tasks go idle in TearDown.
    daemon::use_service_controller(controller);
    // Tests count status lines in the log, so the last logged triple must not carry over from an
    // earlier test.
    reset_status_log_for_tests();
    // The lock is held to the end of SetUp while the session is given a token and email.
    std::lock_guard lock(state.session_mutex);
    state.session.session_token = "token-0001";
    state.session.email = "user@example.com";
  }
  // Background tasks must finish before the controller and hooks are cleared, or a still-running
  // connect would find no controller.
  void TearDown() override {
    EXPECT_TRUE(wait_background_idle(120s));
    daemon::use_service_controller(nullptr);
    daemon::use_previous_controller(nullptr);
    controller.reset();
    account::set_token_stores_for_tests(std::nullopt);
    set_slot_wait_for_tests(std::nullopt);
  }

  // Returns a copy taken under the session lock, so assertions never read a session a background
  // task is writing.
  ClientSession session() {
    std::lock_guard lock(state.session_mutex);
    return state.session;
  }
  // from_code is dereferenced unchecked. Callers pass "" to clear the preference, so the empty
  // code must be accepted.
  void set_country(const std::string& country) {
    std::lock_guard lock(state.session_mutex);
    state.session.country_preference = *helper::CountryCode::from_code(country);
  }
  // Connects through the connect button and waits until the daemon runs.
  void connected_through_toggle() {
    // After start, the recorded daemon traffic and the service's requests are wiped. Each test
    // then counts only its own calls, and the payload is set again because reset clears it.
    auto r = response_of(run(toggle_vpn(state, app, true, std::nullopt)));
    ASSERT_EQ(r.message, "正在准备 Quorvelin VPN");
    ASSERT_TRUE(wait_background_idle(60s));
    ASSERT_TRUE(daemon.wait_for("start"));
    daemon.forget();
    service.reset();
    service.set_state({{"payload", account_payload()}});
  }

  TempHome home;
  qv::testing::TestService service;
  MemoryStore protected_store, legacy_store;
  DaemonStandIn daemon;
  std::filesystem::path installed;
  std::shared_ptr<RecordedAlerts> alerts = std::make_shared<RecordedAlerts>();
  std::shared_ptr<daemon::ServiceController> controller;
  NoWindow app;
  AppState state{http::ServiceClient(account::testing::settings_for(service))};
};

TEST_F(ConnectionRoad, ToggleConnectsWithTheExactConfigurationThenDisconnects) {
  {
    std::lock_guard lock(state.session_mutex);
    state.session.route_mode.stored = "Global";  // only exactly "global" is global
    state.session.selected_line_id = "jp-1";
  }
  // The start must carry exactly one new intent: the latest value plus one.
  const uint64_t before = daemon::latest_intent().value;
  auto r = response_of(run(toggle_vpn(state, app, std::nullopt, std::string("ignored"))));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "正在准备 Quorvelin VPN");
  EXPECT_EQ((*r.data)["status"], "preparing");
  EXPECT_EQ((*r.data)["connecting"], true);
  ASSERT_TRUE(wait_background_idle(60s));
  ASSERT_TRUE(daemon.wait_for("start"));
  // A connect task that finished must have released the configuration slot. Otherwise later
  // commands would be refused as busy.
  EXPECT_FALSE(configuration_busy().load()) << "the connect task let the slot go";

  // The daemon sees, in order, a status poll, a ping and then the start. No other request is sent.
  EXPECT_EQ(daemon.actions(), (std::vector<std::string>{"status", "ping", "start"}));
  const json start = daemon.received("start")[0];
  EXPECT_EQ(start["intent"], before + 1);
  const json& c = start["configuration"];
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  // Member order is alphabetical. With no country and no rule pack, mainCandidateIds and
  // rulePackageHash are absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"clientUID", "countryPreference", "profile", "routeMode", "smartPool"}));
  EXPECT_EQ(c["clientUID"], static_cast<uint64_t>(::getuid()));
  EXPECT_EQ(c["countryPreference"], "");
  EXPECT_EQ(c["routeMode"], "rule");
  EXPECT_EQ(c["smartPool"], R"({"policyId":"p1"})");
  const std::string profile = c["profile"];
  for (auto uri : {"vless://secret@hk.example:443?security=reality", "vless://secret@jp.example:443?security=reality",
                   "#quorvelin-candidate=hk-1"}) {
    EXPECT_NE(profile.find(uri), std::string::npos) << uri;
  }
  // Exactly one payload fetch, made with the session token as a bearer credential.
  const auto fetches = service.requests_to("/api/app/me");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].header("authorization"), "Bearer token-0001");

  auto s = session();
  // The remembered line is dropped once the connect has been prepared.
  EXPECT_FALSE(s.selected_line_id);
  ASSERT_TRUE(s.app);
  EXPECT_EQ((*s.app)["connection"]["lines"][1]["connectUri"], "vless://secret@jp.example:443?security=reality");

  auto status = response_of(run(vpn_status(state)));
  EXPECT_EQ(status.message, "VPN 状态");
  EXPECT_EQ((*status.data)["connected"], true);
  EXPECT_TRUE(controller->polled().connected);
  EXPECT_TRUE(controller->connected());

  // A second connect while one is running is answered without starting anything.
  auto again = response_of(run(toggle_vpn(state, app, true, std::nullopt)));
  EXPECT_EQ(again.message, "VPN 已在连接或已连接");

  // Forgotten first, so the stop counted below is the only one. Its intent is the newest one
  // taken.
  daemon.forget();
  auto stopped = response_of(run(toggle_vpn(state, app, std::nullopt, std::nullopt)));
  EXPECT_EQ(stopped.message, "已断开网络保护");
  ASSERT_EQ(daemon.received("stop").size(), 1u);
  EXPECT_EQ(daemon.received("stop")[0]["intent"], daemon::latest_intent().value);
  EXPECT_FALSE(controller->connected());
}

// The toggle answers the preparing message before the preparation fails. The refusal reaches the
// page only through the next status poll (failed, with the error text) and through the log.
TEST_F(ConnectionRoad, RefusedPreparationsReachThePageThroughTheFailureAlert) {
  struct Case {
    std::string name;
    json access;
    json lines;
    std::string expected;
  };
  // A string disabledReason is shown verbatim, even when empty. A non-string reason falls back to
  // a generic text. An empty lines array gives the no-line text.
  const std::vector<Case> cases = {
      {"disabled with a reason", {{"enabled", false}, {"disabledReason", "套餐已到期"}}, nullptr, "套餐已到期"},
      {"disabled with an empty reason", {{"enabled", false}, {"disabledReason", ""}}, nullptr, ""},
      {"disabled with a number", {{"enabled", false}, {"disabledReason", 3}}, nullptr, "暂无可用套餐，请刷新账户或订阅"},
      {"no line", {{"enabled", true}}, json::array(), "没有可用线路配置，请刷新后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json payload = account_payload();
    payload["access"] = c.access;
    // A null lines value keeps the payload's three lines.
    if (!c.lines.is_null()) payload["connection"]["lines"] = c.lines;
    service.set_state({{"payload", payload}});
    alerts->texts.clear();
    daemon.forget();
    EXPECT_EQ(response_of(run(toggle_vpn(state, app, true, std::nullopt))).message, "正在准备 Quorvelin VPN");
    ASSERT_TRUE(wait_background_idle(60s));
    EXPECT_TRUE(daemon.received("start").empty());
    auto status = response_of(run(vpn_status(state)));
    EXPECT_EQ((*status.data)["status"], "failed");
    EXPECT_EQ((*status.data)["error"], c.expected);
    // After the failure the poll no longer reports connecting, so the page can offer a new
    // connect.
    EXPECT_FALSE(controller->polled().connecting);
  }
  // One preparation_failed line per refused case.
  EXPECT_EQ(count_of(home.log(), "Mac VPN action=preparation_failed"), cases.size());
}

// An "access" of another shape than the object of "enabled" and
// "disabledReason" holds no refusal: the connect goes on as for a payload
// without it, and the application keeps running.
TEST_F(ConnectionRoad, AccessOfAnotherTypeRefusesNothing) {
  // Each shape differs from an object holding a boolean enabled: arrays, a bare string, a bare
  // boolean, and objects whose enabled is a string or an array. None of them refuses.
  const json accesses[] = {
      json::array(),
      json::array({{{"enabled", false}}}),
      "enabled",
      false,
      {{"enabled", "false"}},
      {{"enabled", json::array({false})}},
  };
  for (const auto& access : accesses) {
    SCOPED_TRACE(access.dump());
    json payload = account_payload();
    payload["access"] = access;
    service.set_state({{"payload", payload}});
    daemon.forget();
    EXPECT_EQ(response_of(run(toggle_vpn(state, app, true, std::nullopt))).message, "正在准备 Quorvelin VPN");
    ASSERT_TRUE(wait_background_idle(60s));
    ASSERT_TRUE(daemon.wait_for("start"));
    // Disconnects so the next case's connect is not answered as already running.
    response_of(run(toggle_vpn(state, app, false, std::nullopt)));
  }
}

TEST_F(ConnectionRoad, WithoutTokenNothingIsPrepared) {
  {
    std::lock_guard lock(state.session_mutex);
    state.session.session_token.reset();
  }
  auto r = response_of(run(toggle_vpn(state, app, std::nullopt, std::nullopt)));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "尚未登录，不能连接");
  EXPECT_FALSE(configuration_busy().load());
  // Without a token the command stops before taking the slot or fetching. Only a status request
  // reaches the daemon.
  EXPECT_EQ(daemon.actions(), std::vector<std::string>{"status"});
}

TEST_F(ConnectionRoad, StopWhileTheConnectTaskRunsCancelsIt) {
  // The previous generation's stop is held the first time, so the stop
  // arrives while the connect task still waits to send "start".
  std::promise<std::function<void()>> held;
  std::atomic<int> previous_calls{0};
  // The first call keeps its reply and fulfils the promise, which shows the connect task is now
  // waiting here. Later calls reply at once.
  daemon::use_previous_controller([&](std::function<void(json)> reply) {
    if (previous_calls++ == 0) {
      held.set_value([reply] { reply(daemon::previous_generation_snapshot()); });
      return;
    }
    reply(daemon::previous_generation_snapshot());
  });
  EXPECT_EQ(response_of(run(toggle_vpn(state, app, true, std::nullopt))).message, "正在准备 Quorvelin VPN");
  auto release = held.get_future();
  // Wait until the connect task is blocked on the held reply before sending the stop.
  ASSERT_EQ(release.wait_for(60s), std::future_status::ready);
  auto stopped = response_of(run(toggle_vpn(state, app, false, std::nullopt)));
  EXPECT_EQ(stopped.message, "已断开网络保护");
  // The held reply is delivered after the stop, so the resumed task must notice it was cancelled
  // and never send "start".
  release.get()();
  ASSERT_TRUE(wait_background_idle(60s));
  EXPECT_FALSE(configuration_busy().load());
  EXPECT_TRUE(daemon.received("start").empty());
  // The cancelled connect still writes one preparation_failed line, but raises no alert.
  EXPECT_EQ(count_of(home.log(), "Mac VPN action=preparation_failed"), 1u);
  EXPECT_TRUE(alerts->shown().empty()) << "a cancelled connect is no failure to show";
}

TEST_F(ConnectionRoad, LiveCountryChangeOutcomes) {
  connected_through_toggle();
  struct Case {
    std::string name;
    std::optional<json> update;   // the daemon's reply to update_connection, none: applied
    std::optional<json> configure;
    bool ok;
    std::string message;
    std::string kept;  // the session's country afterwards
  };
  // A restart_required refusal of the live update makes the application send a full configure. In
  // this table only these cases expect a configure.
  const json restart = {{"ok", false}, {"updateConnection", {{"ok", false}, {"code", "restart_required"}}}};
  // Outcomes by case. A failing configure still answers ok but leaves the country unset and logs
  // preparation_failed. not_running saves the choice for the next connect. connection_failed and
  // engine_error answer not ok and keep the old country.
  const std::vector<Case> cases = {
      {"applied", std::nullopt, std::nullopt, true, "已切换国家和地区", "JP"},
      {"restart then configure", restart, std::nullopt, true, "已切换国家和地区", "JP"},
      {"restart then configure fails", restart, json{{"ok", false}, {"error", "engine refused"}}, true,
       "已切换国家和地区", ""},
      {"not running", json{{"ok", false}, {"updateConnection", {{"ok", false}, {"code", "not_running"}}}}, std::nullopt,
       true, "已切换国家和地区，下次连接生效", "JP"},
      {"superseded", json{{"ok", false}, {"updateConnection", {{"ok", false}, {"code", "superseded"}}}}, std::nullopt,
       true, "已切换国家和地区", "JP"},
      {"unreachable", json{{"ok", false}, {"updateConnection", {{"ok", false}, {"code", "connection_failed"}}}},
       std::nullopt, false, "该地区暂时连不上，仍在使用原来的线路", ""},
      {"failed", json{{"ok", false}, {"updateConnection", {{"ok", false}, {"code", "engine_error"}, {"message", "boom"}}}},
       std::nullopt, false, "地区切换没有生效，仍在使用原来的线路", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_country("");
    daemon.set_connected(true);
    daemon.forget();
    if (c.update) daemon.script("update_connection", *c.update);
    if (c.configure) daemon.script("configure", *c.configure);
    // The input is trimmed and upper-cased. The update carries "JP" and the JP direction's single
    // candidate jp-1.
    auto r = response_of(run(set_country_preference(state, app, std::string(" jp "))));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.message, c.message);
    ASSERT_TRUE(wait_background_idle(60s));
    EXPECT_FALSE(configuration_busy().load());
    const auto updates = daemon.received("update_connection");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["configuration"]["countryPreference"], "JP");
    EXPECT_EQ(updates[0]["configuration"]["mainCandidateIds"], json::array({"jp-1"}));
    EXPECT_EQ(daemon.received("configure").size(), c.update == restart ? 1u : 0u);
    EXPECT_EQ(session().country_preference.text(), c.kept);
    // The exit country and active candidate in the answer come from the daemon's update reply.
    if (c.name == "applied") {
      EXPECT_EQ((*r.data)["exitCountryCode"], "JP");
      EXPECT_EQ((*r.data)["activeCandidateId"], "cand-1");
    }
    if (c.name == "restart then configure fails") {
      EXPECT_NE(home.log().find("Mac VPN action=preparation_failed"), std::string::npos);
    }
  }
  // Only the engine_error case supplies a message, and its text is logged.
  EXPECT_NE(home.log().find("region switch not applied: boom"), std::string::npos);

  // The country already chosen: nothing is sent.
  set_country("JP");
  daemon.forget();
  // The same country sends nothing to the daemon.
  EXPECT_EQ(response_of(run(set_country_preference(state, app, std::string("JP")))).message, "国家和地区未变化");
  EXPECT_TRUE(daemon.received("update_connection").empty());
  // An invalid code is a command error, not a response with ok false.
  EXPECT_EQ(error_of(run(set_country_preference(state, app, std::string("J1")))), "国家或地区代码无效");
}

TEST_F(ConnectionRoad, ThreeRapidCountryChangesCollapseIntoTheLast) {
  connected_through_toggle();
  // Holding the slot keeps every change waiting, so all three are queued before any can reach the
  // daemon.
  auto held = try_take_slot();
  ASSERT_TRUE(held);
  std::vector<std::future<CommandResult>> calls;
  // Each call starts and the loop waits, up to 600 × 10 ms, for the switch ticket to move. The
  // calls therefore take tickets in the order US, JP, DE.
  for (std::string code : {"US", "JP", "DE"}) {
    const uint64_t ticket = latest_switch().load();
    calls.push_back(std::async(std::launch::async,
                               [this, code] { return run(set_country_preference(state, app, code)); }));
    for (int i = 0; i < 600 && latest_switch().load() == ticket; ++i) std::this_thread::sleep_for(10ms);
  }
  // The first two give up as soon as a newer ticket exists.
  for (int i : {0, 1}) {
    auto r = response_of(calls[static_cast<size_t>(i)].get());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "已切换国家和地区");
    EXPECT_EQ(r.data->size(), 1u);
  }
  // Once released, only the newest change (DE) goes to the daemon, as a single update.
  held->release();
  auto last = response_of(calls[2].get());
  EXPECT_EQ(last.message, "已切换国家和地区");
  EXPECT_EQ((*last.data)["exitCountryCode"], "DE");
  const auto updates = daemon.received("update_connection");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["configuration"]["countryPreference"], "DE");
  EXPECT_EQ(session().country_preference.text(), "DE");
}

TEST_F(ConnectionRoad, StatusMirrorsFlagsCountryAndRouteModeAndLogsChangesOnly) {
  struct Case {
    json reply;
    bool slot_busy;
    bool connected, connecting;
    std::string country, mode;
  };
  // Case 1: not connected, so nothing is mirrored. Case 2: " jp " and "global" are mirrored. Case
  // 3: "Japan" and "Rule" are not valid, so the previous values stay. Case 4: the slot is taken,
  // so mirroring is skipped. The polled connecting flag is also true while connected.
  const std::vector<Case> cases = {
      {{{"ok", true}, {"status", "connecting"}, {"connected", false}, {"connecting", true}, {"countryPreference", "US"}},
       false, false, true, "", "rule"},
      {{{"ok", true}, {"status", "connected"}, {"connected", true}, {"countryPreference", " jp "}, {"routeMode", "global"}},
       false, true, true, "JP", "global"},
      {{{"ok", true}, {"status", "connected"}, {"connected", true}, {"countryPreference", "Japan"}, {"routeMode", "Rule"}},
       false, true, true, "JP", "global"},
      {{{"ok", true}, {"status", "connected"}, {"connected", true}, {"countryPreference", "US"}, {"routeMode", "rule"}},
       true, true, true, "JP", "global"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    daemon.script("status", c.reply);
    // Holding the slot stands for a configuration change in flight, during which the poll must not
    // overwrite the session.
    auto busy = c.slot_busy ? try_take_slot() : std::nullopt;
    auto r = response_of(run(vpn_status(state)));
    if (busy) busy->release();
    const auto s = session();
    EXPECT_EQ(controller->polled().connected, c.connected);
    EXPECT_EQ(controller->polled().connecting, c.connecting);
    EXPECT_EQ(s.country_preference.text(), c.country);
    EXPECT_EQ(s.route_mode.stored, c.mode);
    EXPECT_EQ((*r.data)["countryPreference"], c.country) << "the page always sees the session's country";
  }
  // The mirrored country is also saved to the session file.
  const std::string file = account::testing::read_file(home.support() / "session.json");
  EXPECT_NE(file.find("\"country_preference\": \"JP\""), std::string::npos) << file;

  // One line per change of status, error or connected; a new message alone writes nothing.
  for (std::string message : {"a", "b"}) {
    daemon.script("status", {{"ok", true}, {"status", "stopped"}, {"connected", false}, {"message", message}});
    response_of(run(vpn_status(state)));
  }
  daemon.script("status", {{"ok", true}, {"status", "stopped"}, {"connected", false}, {"error", "e"}});
  response_of(run(vpn_status(state)));
  const std::string log = home.log();
  EXPECT_EQ(count_of(log, "Mac VPN status phase=stopped"), 2u) << log;
  EXPECT_EQ(count_of(log, "Mac VPN status phase=connected connected=true"), 1u) << log;
}

TEST_F(ConnectionRoad, RouteModeLiveAndSaved) {
  // Not connected: only saved.
  auto r = response_of(run(set_route_mode(state, "global")));
  EXPECT_EQ(r.message, "代理模式已更新");
  EXPECT_EQ(*r.data, (json{{"routeMode", "global"}}));
  EXPECT_TRUE(daemon.received("set_route_mode").empty());
  EXPECT_EQ(session().route_mode.stored, "global");

  connected_through_toggle();
  // " Global" is not exactly "global", so it is read as rule. The daemon is sent rule with the
  // newest intent, and the session stores it.
  r = response_of(run(set_route_mode(state, " Global")));
  EXPECT_EQ(*r.data, (json{{"routeMode", "rule"}}));
  const auto sent = daemon.received("set_route_mode");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["mode"], "rule");
  EXPECT_EQ(sent[0]["intent"], daemon::latest_intent().value);
  EXPECT_EQ(session().route_mode.stored, "rule");

  // A daemon refusal becomes a command error with its text, and the stored mode is unchanged.
  daemon.script("set_route_mode", {{"ok", false}, {"error", "引擎拒绝"}});
  EXPECT_EQ(error_of(run(set_route_mode(state, "global"))), "引擎拒绝");
  EXPECT_EQ(session().route_mode.stored, "rule");

  // While the poll reports connecting, the change is refused, the stored mode is kept and the slot
  // is left free.
  daemon.script("status", {{"ok", true}, {"connecting", true}, {"connected", false}});
  auto busy = response_of(run(set_route_mode(state, "global")));
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.message, "正在连接，请稍后切换代理模式");
  EXPECT_EQ(session().route_mode.stored, "rule");
  EXPECT_FALSE(configuration_busy().load());
}

TEST_F(ConnectionRoad, AiEgressSavedWithRetryThenAppliedLive) {
  connected_through_toggle();
  // The first save answers 502. The command retries once, so two saves are seen.
  service.script({{"method", "POST"}, {"path", "/api/app/ai-egress"}, {"status", 502}, {"json", {{"error", "gw"}}}});
  auto r = response_of(run(set_ai_egress(state, app, std::string(" us "))));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "AI 线路已更新");
  EXPECT_EQ(*r.data, (json{{"aiEgress", {{"countryCode", "US"}, {"mode", "manual"}}}}));
  const auto saves = service.requests_to("/api/app/ai-egress");
  ASSERT_EQ(saves.size(), 2u);
  // The code is trimmed and upper-cased. Both attempts carry the same Idempotency-Key, so the
  // service can treat the retry as one save.
  EXPECT_EQ(saves[0].body, R"({"countryCode":"US"})");
  EXPECT_FALSE(saves[0].header("Idempotency-Key").empty());
  EXPECT_EQ(saves[0].header("Idempotency-Key"), saves[1].header("Idempotency-Key"));
  EXPECT_EQ(saves[0].header("x-pqs05-app-version"), "1.0.106");
  EXPECT_TRUE(saves[0].has_header("x-quorvelin-device-id"));
  EXPECT_EQ(daemon.received("update_connection").size(), 1u);
  // The live change fetches the account payload once and sends one update to the running tunnel.
  EXPECT_EQ(service.requests_to("/api/app/me").size(), 1u) << "the live change builds from a fresh payload";
}

// The account service drops the connect's payload request: the connect
// fails with the service out of reach, the alert says so, and the status
// line in the log names what failed without the library's words after it.
TEST_F(ConnectionRoad, ConnectWithTheServiceOutOfReachFailsWithoutTheLibrarysWordsInTheLog) {
  // The service closes the connection on the payload request, so the fetch fails at the transport.
  service.script({{"method", "GET"}, {"path", "/api/app/me"}, {"close", true}});
  auto r = response_of(run(toggle_vpn(state, app, true, std::nullopt)));
  ASSERT_EQ(r.message, "正在准备 Quorvelin VPN");
  ASSERT_TRUE(wait_background_idle(60s));
  auto status = response_of(run(vpn_status(state)));
  const std::string error = (*status.data)["error"];
  EXPECT_EQ((*status.data)["status"], "failed");
  // The page's error starts with the service-failure prefix and carries the library's text after
  // it.
  EXPECT_EQ(error.rfind("连接 PQS05 服务失败：", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("连接 PQS05 服务失败：").size()) << "the page shows the library's text";
  EXPECT_EQ(alerts->shown().size(), 1u);
  EXPECT_EQ(service.requests_to("/api/app/me").size(), 1u);
  EXPECT_TRUE(daemon.received("start").empty());
  const std::string log = home.log();
  // The log line ends right after the prefix's words. The full-width colon and the library's text
  // are not written.
  EXPECT_NE(log.find("Mac VPN status phase=failed connected=false message= error=连接 PQS05 服务失败\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(error), std::string::npos) << log;
}

// Saved, but the fresh payload for the running tunnel is refused: the log
// line says what failed without the service's own words.
TEST_F(ConnectionRoad, AiEgressLiveChangeFailureLogsNoServiceText) {
  connected_through_toggle();
  // The payload fetch for the live change answers 403 with a body text that must not reach the
  // log.
  service.script({{"method", "GET"}, {"path", "/api/app/me"}, {"status", 403},
                  {"json", {{"error", "service-words-9c1e"}}}});
  auto r = response_of(run(set_ai_egress(state, app, std::string("US"))));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "AI 线路已保存，但新线路配置未能生效，当前仍在用原线路");
  const std::string log = home.log();
  // The log names only the fetch and the HTTP status.
  EXPECT_NE(log.find("AI line update not applied: 读取账户配置失败: HTTP 403\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("service-words-9c1e"), std::string::npos) << log;
}

TEST_F(ConnectionRoad, AiEgressRefusalsAndUnconfirmedSaves) {
  struct Case {
    std::string name;
    std::vector<json> scripts;
    std::string code;
    std::string message;
    size_t attempts;
  };
  // Refused with a text: the text is shown. Refused without JSON: a generic text. Two server
  // errors, or two unreadable success bodies: the save is retried once and reported as
  // unconfirmed. An invalid code sends no request.
  const std::vector<Case> cases = {
      {"refused with a text", {{{"status", 400}, {"json", {{"error", "该地区暂不支持"}}}}}, "US", "该地区暂不支持", 1},
      {"refused without JSON", {{{"status", 400}, {"body", "nope"}}}, "US", "AI 线路切换失败", 1},
      {"two server errors", {{{"status", 503}}, {{"status", 500}}}, "US", "AI 线路切换结果未确认，请稍后刷新查看", 2},
      {"success body not JSON twice",
       {{{"status", 200}, {"body", "<html>"}}, {{"status", 200}, {"body", R"({"aiEgress":"peer-text-7f3a)"}}}, "US",
       "AI 线路切换结果未确认，请稍后刷新查看", 2},
      {"invalid code", {}, "usa", "国家或地区代码无效", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    for (json s : c.scripts) {
      s["method"] = "POST";
      s["path"] = "/api/app/ai-egress";
      service.script(s);
    }
    auto r = response_of(run(set_ai_egress(state, app, c.code)));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.data);
    EXPECT_EQ(service.requests_to("/api/app/ai-egress").size(), c.attempts);
    EXPECT_FALSE(configuration_busy().load());
  }
  // Only the two unconfirmed cases log a line.
  EXPECT_EQ(count_of(home.log(), "AI line save unconfirmed: "), 2u);
  // The logged status is the last attempt's, the 500.
  EXPECT_NE(home.log().find("AI line save unconfirmed: HTTP 500 Internal Server Error"), std::string::npos);
  // What the service sent never reaches the log: the line names what failed.
  EXPECT_NE(home.log().find("AI line save unconfirmed: the answer is not JSON (byte "), std::string::npos) << home.log();
  EXPECT_EQ(home.log().find("peer-text-7f3a"), std::string::npos) << home.log();

  // Saved with no tunnel up: automatic, and nothing goes to the daemon.
  service.reset();
  // No code means automatic, saved with an empty country. No tunnel is running in this test, so
  // the daemon gets no update.
  auto saved = response_of(run(set_ai_egress(state, app, std::nullopt)));
  EXPECT_EQ(saved.message, "AI 线路偏好已保存，下次连接生效");
  EXPECT_EQ((*saved.data)["aiEgress"]["countryCode"], "");
  EXPECT_TRUE(daemon.received("update_connection").empty());
}

TEST_F(ConnectionRoad, ReadyRestoresOrWaitsForSignIn) {
  // No token: the daemon is still asked, the page waits for a sign-in.
  {
    std::lock_guard lock(state.session_mutex);
    state.session.session_token.reset();
  }
  auto r = response_of(run(ready(state)));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "等待登录");
  // Even without a token the daemon's status is read.
  EXPECT_EQ(daemon.actions(), std::vector<std::string>{"status"});

  // A token the service no longer knows: still waiting, the token kept.
  {
    std::lock_guard lock(state.session_mutex);
    state.session.session_token = "stale";
  }
  r = response_of(run(ready(state)));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "等待登录");
  EXPECT_EQ(session().session_token, "stale");
  // A rejected token is kept in the session, and the failure is logged as rejected.
  EXPECT_NE(home.log().find("session restore failed (rejected=true): "), std::string::npos);

  // Restored: the remembered line survives only while connectable.
  {
    std::lock_guard lock(state.session_mutex);
    state.session.session_token = "token-0001";
    // "gone" names no line in the payload, so ready drops it and saves null to the session file.
    state.session.selected_line_id = "gone";
  }
  r = response_of(run(ready(state)));
  EXPECT_EQ(r.message, "已恢复账户会话");
  EXPECT_FALSE(session().selected_line_id);
  EXPECT_FALSE(controller->connected());
  EXPECT_NE(account::testing::read_file(home.support() / "session.json").find("\"selected_line_id\": null"),
            std::string::npos);
}

TEST_F(ConnectionRoad, SignOutDuringASlowFetchWins) {
  const json plain = {{"user", {{"email", "user@example.com"}}}, {"access", {{"enabled", true}}}};
  for (auto* command : {"ready", "refresh"}) {
    SCOPED_TRACE(command);
    {
      std::lock_guard lock(state.session_mutex);
      state.session.session_token = "token-0001";
    }
    // The fetch is delayed 1.5 s, so the sign-out below lands while it is in flight.
    service.script({{"path", "/api/app/me"}, {"delay_ms", 1500}, {"json", plain}});
    auto pending = std::async(std::launch::async, [this, command] {
      return std::string(command) == "ready" ? run(ready(state)) : refresh(state, false);
    });
    // Waits up to 5 s for the request to reach the service before signing out.
    for (int i = 0; i < 500 && service.requests_to("/api/app/me").empty(); ++i) std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lock(state.session_mutex);
      state.session = account::signed_out_session();
    }
    auto r = response_of(pending.get());
    EXPECT_TRUE(r.ok);
    // The late answer is discarded as belonging to another session, and no payload is stored.
    EXPECT_EQ(r.message, "账户已变更");
    EXPECT_FALSE(r.app);
    EXPECT_FALSE(session().app) << "nothing stored for the signed-out session";
    service.reset();
  }
}

TEST_F(ConnectionRoad, RefreshProbesOnlyWhenAsked) {
  std::vector<bool> forced;
  // The display hook records each force flag and passes the payload through unchanged.
  state.prepare_for_display = [&](const std::optional<std::string>&, const json& payload, bool force) {
    forced.push_back(force);
    return payload;
  };
  auto plain = response_of(refresh(state, std::nullopt));
  EXPECT_EQ(plain.message, "配置已刷新");
  auto probed = response_of(refresh(state, true));
  EXPECT_EQ(probed.message, "本机线路连通测试已刷新");
  // A refresh with no probe argument passes false. Only an explicit true forces the probe.
  EXPECT_EQ(forced, (std::vector<bool>{false, true}));
  ASSERT_TRUE(probed.app);
  EXPECT_EQ((*probed.app)["user"]["email"], "user@example.com");
  {
    std::lock_guard lock(state.session_mutex);
    state.session.session_token.reset();
  }
  auto signed_out = response_of(refresh(state, false));
  EXPECT_FALSE(signed_out.ok);
  // Without a token the refresh answers not ok instead of failing the command.
  EXPECT_EQ(signed_out.message, "尚未登录");
}

// A refresh whose answer cannot be read whole, or names a member twice, fails
// with the fetch's transport text and keeps the cached account and the choice.
TEST_F(ConnectionRoad, RefreshThatCannotReadItsAnswerKeepsTheCachedAccount) {
  struct Case {
    const char* name;
    json fault;  // service switches
    const char* error;
  };
  const Case cases[] = {
      {"an answer over 8 MiB", {{"pad_answers_to", (8u << 20) + 1}}, "larger than 8 MiB"},
      {"a member named twice", {{"repeat_member", "user"}}, "repeats the member \"user\""},
      // The fetch's own 25 s limit ends the wait for the body.
      {"a body that stalls after the head", {{"stall_answers_after_head_ms", 40000}}, "timed out"},
  };
  // A first good refresh fills the cached account that each failing case must leave untouched.
  ASSERT_TRUE(response_of(refresh(state, std::nullopt)).ok);
  {
    std::lock_guard lock(state.session_mutex);
    state.session.selected_line_id = "jp-1";
  }
  const ClientSession before = session();
  ASSERT_TRUE(before.app);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.set_state(c.fault);
    const auto r = response_of(refresh(state, std::nullopt));
    // Each switch is cleared with null, so the next case sees only its own fault.
    service.set_state({{"pad_answers_to", nullptr}, {"repeat_member", nullptr}, {"stall_answers_after_head_ms", nullptr}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("连接 PQS05 服务失败：", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(c.error), std::string::npos) << r.message;
    EXPECT_FALSE(r.app);
    const ClientSession after = session();
    EXPECT_EQ(after.app, before.app);
    EXPECT_EQ(after.selected_line_id, "jp-1");
  }
}

// The daemon's "resolverRebuilt" (the system's resolver file was lost and
// rebuilt) reaches the page in the disconnect's and the status poll's data as
// the application read it: true, or absent where the daemon did not send it
// or sent anything but a boolean.
TEST_F(ConnectionRoad, ResolverRebuiltReachesThePageFromTheStopAndTheStatus) {
  const json stopped_rebuilt = {{"ok", true}, {"status", "stopped"}, {"connected", false}, {"connecting", false},
                                {"networkClean", true}, {"resolverRebuilt", true}};
  connected_through_toggle();
  daemon.script("stop", stopped_rebuilt);
  auto stopped = response_of(run(toggle_vpn(state, app, false, std::nullopt)));
  EXPECT_EQ(stopped.message, "已断开网络保护");
  ASSERT_TRUE(stopped.data);
  EXPECT_EQ((*stopped.data)["resolverRebuilt"], true) << stopped.data->dump();

  daemon.script("status", stopped_rebuilt);
  auto status = response_of(run(vpn_status(state)));
  ASSERT_TRUE(status.data);
  EXPECT_EQ((*status.data)["resolverRebuilt"], true) << status.data->dump();

  // Absent (null erases the member), false, a string, a number and an object. None of them is
  // passed on.
  for (const json& sent : {json(), json(false), json("true"), json(1), json::object()}) {
    SCOPED_TRACE("resolverRebuilt: " + sent.dump());
    json plain = stopped_rebuilt;
    if (sent.is_null()) {
      plain.erase("resolverRebuilt");
    } else {
      plain["resolverRebuilt"] = sent;
    }
    daemon.script("status", plain);
    status = response_of(run(vpn_status(state)));
    ASSERT_TRUE(status.data);
    EXPECT_FALSE(status.data->contains("resolverRebuilt")) << status.data->dump();
    daemon.script("stop", plain);
    stopped = response_of(run(toggle_vpn(state, app, false, std::nullopt)));
    ASSERT_TRUE(stopped.data);
    EXPECT_FALSE(stopped.data->contains("resolverRebuilt")) << stopped.data->dump();
  }
}

TEST_F(ConnectionRoad, SignOutStopsTheTunnelThroughTheChannel) {
  connected_through_toggle();
  // Sign-out reaches the daemon only through this stopper, which the test installs.
  state.tunnel_stopper = daemon::tunnel_stopper();
  auto r = response_of(run(account::logout(state)));
  EXPECT_EQ(r.message, "已退出登录");
  EXPECT_EQ(daemon.received("stop").size(), 1u);
  EXPECT_FALSE(session().session_token);
}

}  // namespace
}  // namespace qv::app::connection

namespace qv::app::connection {
namespace {

// The page's reply table: the JSON object between its two marks.
json page_replies() {
  // QV_PAGE_REPLIES names the page source file. The table is the text from the first brace after
  // the begin mark to the last brace before the end mark, parsed as JSON.
  std::ifstream in(QV_PAGE_REPLIES);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const auto begin = source.find("// replies: begin");
  const auto end = source.find("// replies: end");
  if (begin == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no reply table in " << QV_PAGE_REPLIES;
    return json::object();
  }
  const auto open = source.find('{', begin);
  const auto close = source.rfind('}', end);
  return json::parse(source.substr(open, close - open + 1));
}

// Whether `value` is what the page reads a member of `kind` as.
bool is_kind(const json& value, const std::string& kind, const json& phases) {
  if (kind == "text") return value.is_string();
  if (kind == "flag") return value.is_boolean();
  if (kind == "number") return value.is_number();
  if (kind == "record") return value.is_object();
  if (kind == "list") return value.is_array();
  if (kind == "json") return true;
  if (kind == "phase") return value.is_string() && std::find(phases.begin(), phases.end(), value) != phases.end();
  if (kind == "traffic") {
    return value.is_object() && value.value("downloadBytes", json()).is_number() &&
           value.value("uploadBytes", json()).is_number();
  }
  ADD_FAILURE() << "the page's table names a kind the back end does not know: " << kind;
  return false;
}

// A command listed with one kind answers data of that kind; one listed with
// members answers each of them, of its kind ("json" ones may be missing).
void expect_conforms(const std::string& command, const CommandResult& result, const json& table) {
  const BridgeResponse r = response_of(result);
  ASSERT_TRUE(r.ok) << command << ": " << r.message;
  ASSERT_TRUE(r.data) << command << " answered no data";
  const json& data = *r.data;
  SCOPED_TRACE(command + " answered " + data.dump());
  ASSERT_TRUE(table.at("members").contains(command)) << "the page's table does not list " << command;
  const auto& listed = table.at("members").at(command);
  if (listed.is_string()) {
    EXPECT_TRUE(is_kind(data, listed.get<std::string>(), table.at("phases"))) << "the data as " << listed;
    return;
  }
  for (const auto& [name, kind] : listed.items()) {
    if (kind == "json") continue;
    ASSERT_TRUE(data.contains(name)) << "the page reads " << name;
    EXPECT_TRUE(is_kind(data[name], kind.get<std::string>(), table.at("phases"))) << name << " as " << kind;
  }
}

TEST(PageReplies, ThePhasesAreTheDaemonsOwnNames) {
  const json table = page_replies();
  std::vector<std::string> ours;
  // The eight phases must each round-trip through wire_name and parse_tunnel_phase. Their names,
  // in this order, must equal the table's list.
  for (auto phase : {helper::TunnelPhase::Stopped, helper::TunnelPhase::Preparing, helper::TunnelPhase::Authorizing,
                     helper::TunnelPhase::Connecting, helper::TunnelPhase::Connected, helper::TunnelPhase::Disconnecting,
                     helper::TunnelPhase::Failed, helper::TunnelPhase::Unavailable}) {
    ours.emplace_back(helper::wire_name(phase));
    EXPECT_EQ(helper::parse_tunnel_phase(ours.back()), phase) << "every phase is listed here";
  }
  EXPECT_EQ(table.at("phases").get<std::vector<std::string>>(), ours);
}

// Every member the page's table lists comes back, of its kind, in the
// answers of a connected tunnel: a body that stops sending one fails here.
TEST_F(ConnectionRoad, AnswersCarryEveryMemberThePageReads) {
  const json table = page_replies();
  connected_through_toggle();
  // The scripted status carries a traffic sample, so the poll's answer can be checked for the
  // traffic kind.
  daemon.script("status", {{"ok", true},
                           {"status", "connected"},
                           {"connected", true},
                           {"connecting", false},
                           {"engine", "quorcore"},
                           {"exitCountryCode", "JP"},
                           {"activeCandidateId", "cand-1"},
                           {"countryPreference", "JP"},
                           {"routeMode", "rule"},
                           {"sample", {{"interface", "qv0"}, {"downloadBytes", 10}, {"uploadBytes", 20}}}});
  expect_conforms("vpn_status", run(vpn_status(state)), table);
  expect_conforms("set_route_mode", run(set_route_mode(state, "global")), table);
  set_country("");
  daemon.set_connected(true);
  expect_conforms("set_country_preference", run(set_country_preference(state, app, std::string("JP"))), table);
  ASSERT_TRUE(wait_background_idle(60s));
  expect_conforms("set_ai_egress", run(set_ai_egress(state, app, std::string("US"))), table);
  ASSERT_TRUE(wait_background_idle(60s));
}

// The account, purchase, update and settings answers, as the back end passes
// on or builds them from the test service's: every member the page's table
// lists comes back, of its kind.
TEST_F(ConnectionRoad, AccountAndPurchaseAnswersCarryWhatThePageReads) {
  const json table = page_replies();
  // The service gets an update manifest and a paid order, so the update and order answers carry
  // data.
  service.set_state({{"updates_manifest", {{"version", "1.0.107"}, {"notes", "fixes"}}}, {"order_status", "paid"}});
  expect_conforms("catalog", account::catalog(state), table);
  expect_conforms("app_devices", account::app_devices(state), table);
  expect_conforms("remove_device", account::remove_device(state, "abcd1234"), table);
  expect_conforms("request_register_code", account::request_register_code(state, {"someone@example.com"}), table);
  AppOrderRequest order;
  order.plan_id = "pro";
  order.billing_cycle = "monthly";
  expect_conforms("create_app_order", account::create_app_order(state, order), table);
  expect_conforms("app_order_status", account::app_order_status(state, "ord-1"), table);
  expect_conforms("check_update", updates::run_update_check(state, updates::UpdatePolicy{}), table);
  expect_conforms("get_client_settings", settings::get_client_settings(state), table);
}

}  // namespace
}  // namespace qv::app::connection

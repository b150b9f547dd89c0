// The road a person takes through the real window, driven through WebKit's
// WebDriver: sign in with an e-mail code from the test service, the account's
// lines appear as countries, connect, a page fetched by the user's own curl
// comes from behind the REALITY server and, after choosing the other line,
// from behind the Hysteria 2 server; route mode and country changed while
// connected; the status shows traffic; disconnect; quit while connected stops
// the tunnel first; the client namespace's addresses, routes and DNS are as
// before and the page's status says the network is clean.
// Screenshots of each step go to artifacts/window-road/.
#include <gtest/gtest.h>

#include <iostream>

#include "peers/service/test_service.h"
#include "system-road/window_road_test.h"
#include "system-road/window_road_world.h"

namespace qv::system_road {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The egress the trace endpoint reports ("DE" behind REALITY, "US" behind Hysteria 2).
std::string location_of(const std::optional<std::string>& trace) {
  if (!trace) return "(no answer)";
  auto at = trace->find("loc=");
  return at == std::string::npos ? "(no loc in " + *trace + ")" : trace->substr(at + 4, 2);
}

class WindowRoad : public WindowRoadTest {
 protected:
  void SetUp() override {
    WindowRoadTest::SetUp();
    if (IsSkipped()) return;
    world_->start_daemon();
    world_->start_app();
  }

  void shot(const std::string& name) { std::cout << "screenshot: " << world_->screenshot(name) << std::endl; }

  // The exit country the page shows follows the tunnel's egress.
  void page_exit_becomes(const std::string& code) {
    json status;
    EXPECT_TRUE(page().wait_until([&] {
      status = invoke("vpn_status");
      return status["data"].value("exitCountryCode", "") == code;
    }, 60s)) << "the page's status keeps another exit: " << status;
  }

  void go_to(const std::string& tab) { page().click_on("#nav-" + tab); }

  // The egress behind the tunnel, as the user's curl sees it (retried: a live
  // change takes a moment to reach new connections).
  std::string egress_becomes(const std::string& wanted) {
    std::string seen;
    page().wait_until([&] { return (seen = location_of(world_->user_fetch("trace.test", "/cdn-cgi/trace"))) == wanted; },
                      120s);
    return seen;
  }

  // Chooses a country on the settings page (the page returns to its list)
  // and waits until the back end holds it as the preference.
  void pick_region(const std::string& code) {
    go_to("settings");
    // The settings tab keeps the page it was left on.
    if (!page().find("#region-option-" + code)) page().click_on("#settings-region-row");
    page().click_on("#region-option-" + code);
    json status;
    EXPECT_TRUE(page().wait_until([&] {
      status = invoke("vpn_status");
      return status["data"].value("countryPreference", "?") == code;
    }, 180s)) << status;
  }
};

TEST_F(WindowRoad, SignInConnectSwitchLinesChangeLiveDisconnectAndQuitWhileConnected) {
  shot("01-signed-out");

  // Signed out, the connect button opens the sign-in form; the code the
  // service mailed is typed in (the service refuses any other).
  const std::string code = world_->sign_in("user@example.com", [&] { shot("02-sign-in-form"); });
  std::vector<qv::testing::RecordedRequest> code_requests, logins;
  world_->with_service([&](qv::testing::TestService& service) {
    code_requests = service.requests_to("/api/app/register-code/request");
    logins = service.requests_to("/api/app/login-or-register");
  });
  ASSERT_EQ(code_requests.size(), 1u);
  EXPECT_NE(code_requests[0].body.find("user@example.com"), std::string::npos) << code_requests[0].body;
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_NE(logins[0].body.find("\"code\":\"" + code + "\""), std::string::npos) << logins[0].body;

  // The account's lines appear: one country for each.
  go_to("settings");
  page().click_on("#settings-region-row");
  page().wait_for("#region-option-DE");
  page().wait_for("#region-option-US");
  shot("03-lines-as-countries");
  // The line behind REALITY first, through its country.
  pick_region("DE");
  go_to("home");

  // Connect.
  world_->click_toggle();
  ASSERT_TRUE(wait_phase("connected")) << page().text_of("#vpn-status-message") << "\n" << world_->app_log();
  shot("04-connected");
  std::cout << "status shown: " << page().text_of("#vpn-status-message") << " / "
            << page().text_of("#smart-connection-card") << std::endl;
  const std::string tunnel_dns = world_->tunnel_dns();
  ASSERT_FALSE(tunnel_dns.empty());

  // The user's curl: a page, and the egress behind REALITY.
  EXPECT_EQ(world_->user_fetch("a.test"), std::optional<std::string>("sink"));
  EXPECT_EQ(egress_becomes("DE"), "DE");
  page_exit_becomes("DE");

  // The other line (Hysteria 2), chosen through its country.
  pick_region("US");
  shot("05-other-line-chosen");
  EXPECT_EQ(egress_becomes("US"), "US");
  page_exit_becomes("US");
  EXPECT_EQ(world_->user_fetch("a.test"), std::optional<std::string>("sink"));

  // Route mode and country changed live.
  go_to("settings");
  page().click_on("#settings-route-mode button[data-value='global']");
  ASSERT_TRUE(page().wait_until([&] {
    return page().execute("const s = document.querySelector('#settings-route-mode');"
                          "return !!s && s.dataset.active === '1' && !s.getAttribute('aria-busy');") == true;
  }, 180s));
  shot("06-route-mode-global");
  EXPECT_EQ(world_->user_fetch("a.test"), std::optional<std::string>("sink"));
  pick_region("DE");
  EXPECT_EQ(egress_becomes("DE"), "DE");
  page_exit_becomes("DE");
  json status = invoke("vpn_status");
  EXPECT_EQ(status["data"].value("connected", false), true) << status;
  EXPECT_EQ(status["data"].value("countryPreference", ""), "DE") << status;

  // The status shows traffic while the user's traffic flows.
  go_to("home");
  std::string speed;
  bool traffic_shown = page().wait_until([&] {
    world_->user_fetch("a.test");
    speed = page().text_of("#stats-download-card p.font-mono");
    return !speed.empty() && speed != "0 B/s";
  }, 120s);
  shot("07-traffic");
  EXPECT_TRUE(traffic_shown) << "download speed shown: " << speed;
  std::cout << "traffic shown: download " << speed << ", upload " << page().text_of("#stats-upload-card p.font-mono")
            << std::endl;

  // Disconnect.
  world_->click_toggle();
  ASSERT_TRUE(wait_phase("off"));
  shot("08-disconnected");
  ASSERT_TRUE(page().wait_until([&] {
    json s = invoke("vpn_status");
    return s["data"].value("connected", true) == false && s["data"].value("networkClean", false) == true;
  }, 120s)) << invoke("vpn_status");
  std::string difference;
  EXPECT_TRUE(world_->network_as_before(&difference)) << difference;

  // Connected again, then quit: the tunnel is stopped before the process ends.
  world_->click_toggle();
  ASSERT_TRUE(wait_phase("connected")) << world_->app_log();
  EXPECT_EQ(world_->user_fetch("a.test"), std::optional<std::string>("sink"));
  shot("09-connected-before-quit");
  EXPECT_EQ(world_->quit_app(), std::optional<int>(0)) << world_->app_log();
  EXPECT_TRUE(world_->daemon_running()) << "the daemon outlives the application";
  EXPECT_TRUE(world_->network_as_before(&difference)) << difference;
  EXPECT_EQ(world_->stop_daemon(), std::optional<int>(0));
  EXPECT_TRUE(world_->network_as_before(&difference)) << difference;
}

}  // namespace
}  // namespace qv::system_road

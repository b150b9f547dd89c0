// The page's habits as a person meets them in the real window, pressed with
// the X server's own mouse and keyboard (xdotool), not through the page:
//   - a double click on the connect button is one click: the desktop's
//     double-click interval (GTK's setting, here longer than the page's own
//     400 ms) reaches the page, two presses within it connect and stay
//     connected, and a later press while connecting still cancels;
//   - Escape closes a dialog and the focus goes back to what opened it;
//   - a double click that opens a page or a panel is one click: the second
//     press does nothing on what opened (a region, a language, a word of the
//     sign-in panel's title), in English and in Arabic.
// Screenshots go to artifacts/window-road/page-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "netns/netns.h"
#include "peers/service/test_service.h"
#include "system-road/window_road_test.h"
#include "system-road/window_road_world.h"
#include "user_session.h"

namespace qv::system_road {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The desktop's double-click interval in this session.
constexpr int kDesktopDoubleClickMs = 650;

class WindowPage : public WindowRoadTest {
 protected:
  void SetUp() override {
    WindowRoadTest::SetUp();
    if (IsSkipped()) return;
    if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing (it presses the mouse)";
    world_->user().write_user_file(world_->user().home() + "/.config/gtk-3.0/settings.ini",
                                   "[Settings]\ngtk-double-click-time=" + std::to_string(kDesktopDoubleClickMs) + "\n");
    world_->app_environment() = {"LANG=en_US.UTF-8"};
    world_->start_daemon();
    world_->start_app();
  }

  static bool has_xdotool() { return qc::testing::run_command("command -v xdotool >/dev/null") == 0; }

  std::string xdotool(const std::string& arguments) {
    std::string out;
    qc::testing::run_command("DISPLAY=" + world_->user().display() + " xdotool " + arguments + " 2>/dev/null", &out);
    return out;
  }

  // The application's main window: its visible window of the window's size.
  std::string main_window() {
    std::istringstream ids(xdotool("search --onlyvisible --pid " + std::to_string(world_->app_pid())));
    for (std::string id; ids >> id;) {
      if (xdotool("getwindowgeometry " + id).find("Geometry: 420x792") != std::string::npos) return id;
    }
    return {};
  }

  // Presses the left button `presses` times `apart` from each other on the
  // middle of the first match of `css`, as the X server's mouse.
  void press_with_mouse(const std::string& css, int presses, std::chrono::milliseconds apart = 0ms) {
    const json middle = page().execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]",
        json::array({css}));
    const std::string window = main_window();
    ASSERT_FALSE(window.empty()) << "the main window is not on the screen";
    xdotool("mousemove --sync --window " + window + " " + std::to_string(middle[0].get<int>()) + " " +
            std::to_string(middle[1].get<int>()) + " click --repeat " + std::to_string(presses) + " --delay " +
            std::to_string(apart.count()) + " 1");
  }

  // The same on the connect button, as a click of its own: the world starts
  // it past the desktop's double-click interval after any press of the
  // button before it.
  void press_toggle_with_mouse(int presses, std::chrono::milliseconds apart = 0ms) {
    world_->press_toggle([&] { press_with_mouse("#vpn-toggle-btn", presses, apart); });
  }

  // `holds` stays true for `span` (checked every 250 ms).
  static bool keeps(const std::function<bool()>& holds, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (!holds()) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  }

  // The phase stays `wanted` for `span`.
  bool stays(const std::string& wanted, std::chrono::milliseconds span) {
    return keeps([&] { return world_->phase() == wanted; }, span);
  }

  // The toast's text ("" when none shows).
  std::string toast() { return page().find("#global-toast-notifier") ? page().text_of("#global-toast-notifier") : ""; }

  // The window's page as drawn (artifacts/window-road/<name>.png).
  void shot(const std::string& name) { std::cout << "screenshot: " << world_->screenshot(name) << std::endl; }

  std::string focused() {
    const json id = page().execute("return document.activeElement ? document.activeElement.id : ''");
    return id.is_string() ? id.get<std::string>() : "";
  }
};

TEST_F(WindowPage, DoubleClickOnConnectIsOneClickAndALaterClickStillCancels) {
  world_->sign_in("user@example.com");
  // The shell told the page the desktop's interval before the page's script ran.
  EXPECT_EQ(page().execute("return window.quorvelinDesktop && window.quorvelinDesktop.doubleClickMs"),
            kDesktopDoubleClickMs);

  // A double click as people make it: 90 ms between the presses.
  press_toggle_with_mouse(2, 90ms);
  ASSERT_TRUE(wait_phase("connected")) << world_->app_log();
  EXPECT_TRUE(stays("connected", 3s)) << "the second press undid the first";
  shot("page-double-click-connected");

  ASSERT_TRUE(toggle_to("off"));
  // Slower, still within the desktop's interval (beyond the page's own 400 ms).
  press_toggle_with_mouse(2, 500ms);
  ASSERT_TRUE(wait_phase("connected")) << world_->app_log();
  EXPECT_TRUE(stays("connected", 3s)) << "a press 500 ms after the first, within 650 ms, cancelled";

  // A deliberate press later, while it is still connecting, cancels. The
  // service answers slowly here, so the connect lasts past that press.
  ASSERT_TRUE(toggle_to("off"));
  world_->with_service(
      [](qv::testing::TestService& service) { service.set_state({{"stall_answers_after_head_ms", 4000}}); });
  page().wait_until([&] {
    return page().execute("return document.querySelector('#vpn-toggle-btn').dataset.settling !== 'true'") == json(true);
  });
  press_toggle_with_mouse(1);
  ASSERT_TRUE(page().wait_until([&] { return world_->phase() == "connecting"; }, 30s));
  std::this_thread::sleep_for(std::chrono::milliseconds(kDesktopDoubleClickMs + 150));
  ASSERT_EQ(world_->phase(), "connecting") << "the connect ended before the second press could cancel it";
  press_toggle_with_mouse(1);
  ASSERT_TRUE(wait_phase("off")) << world_->app_log();
  EXPECT_TRUE(stays("off", 6s)) << "the connect went on after the press that cancelled it";
  world_->with_service(
      [](qv::testing::TestService& service) { service.set_state({{"stall_answers_after_head_ms", 0}}); });
  shot("page-later-click-cancelled");
}

// A double click on what opens a page or a panel: the first press opens it,
// the second, within the desktop's interval and on the same spot, lands on
// whatever the new page put there and must do nothing.
TEST_F(WindowPage, DoubleClickThatOpensAPageOrAPanelDoesNothingOnIt) {
  // Signed out, the connect button opens the sign-in panel; the second press
  // lands on its text and selects none of it.
  press_toggle_with_mouse(2, 90ms);
  ASSERT_TRUE(page().wait_until([&] { return page().find("#auth-form").has_value(); }, 60s));
  EXPECT_EQ(page().execute("return window.getSelection().toString()"), json(""));
  shot("page-double-click-sign-in-en");
  page().click_on("#auth-close-btn");
  world_->sign_in("user@example.com");

  // Connected with Germany chosen: the region page puts "Fast mode" under
  // the pointer, which must not switch the exit to the other country.
  page().click_on("#nav-settings");
  page().click_on("#settings-region-row");
  page().click_on("#region-option-DE");
  const auto preference = [&] { return invoke("vpn_status")["data"].value("countryPreference", "?"); };
  ASSERT_TRUE(page().wait_until([&] { return preference() == "DE"; }, 180s));
  page().click_on("#nav-home");
  ASSERT_TRUE(toggle_to("connected")) << world_->app_log();
  const auto exit_country = [&] { return invoke("vpn_status")["data"].value("exitCountryCode", "?"); };
  ASSERT_TRUE(page().wait_until([&] { return exit_country() == "DE"; }, 120s));
  page().click_on("#nav-settings");
  page().wait_for("#settings-region-row");
  // The toasts of the steps before have gone.
  ASSERT_TRUE(page().wait_until([&] { return !page().find("#global-toast-notifier"); }, 60s));
  press_with_mouse("#settings-region-row", 2, 90ms);
  // 2 s, for the answer to a press that should have done nothing.
  EXPECT_TRUE(keeps([&] { return toast().empty() && preference() == "DE" && exit_country() == "DE"; }, 2s))
      << "toast \"" << toast() << "\", preference \"" << preference() << "\", exit \"" << exit_country() << "\"";
  EXPECT_TRUE(page().find("#settings-region-page")) << "the second press left the region page";
  shot("page-double-click-region-en");
  EXPECT_EQ(invoke("vpn_status")["data"].value("connected", false), true);

  // In Arabic, the language page puts a language under the pointer.
  page().execute("const p = document.querySelector('#settings-region-page');"
                 " if (p) p.parentElement.querySelector('button').click(); return 1");
  page().click_on("#settings-language-row");
  page().click_on("#language-option-ar");
  ASSERT_TRUE(page().wait_until([&] { return page().execute("return document.documentElement.lang") == json("ar"); }, 30s));
  page().execute("document.querySelector('#settings-language-page').parentElement.querySelector('button').click(); return 1");
  page().wait_for("#settings-language-row");
  ASSERT_TRUE(page().wait_until([&] { return !page().find("#global-toast-notifier"); }, 60s));
  press_with_mouse("#settings-language-row", 2, 90ms);
  const auto language = [&] { return page().execute("return document.documentElement.lang"); };
  EXPECT_TRUE(keeps([&] { return toast().empty() && language() == json("ar"); }, 2s))
      << "toast \"" << toast() << "\", language " << language();
  EXPECT_TRUE(page().find("#settings-language-page")) << "the second press left the language page";
  EXPECT_EQ(page().execute("return localStorage.getItem('quorvelin.languagePreference')"), json("ar"));
  EXPECT_EQ(page().execute("return window.getSelection().toString()"), json(""));
  shot("page-double-click-language-ar");
}

TEST_F(WindowPage, EscapeClosesADialogAndTheFocusGoesBack) {
  world_->sign_in("user@example.com");
  page().click_on("#nav-settings");
  page().wait_for("#settings-diagnostic-btn");
  // The network diagnostic's window, opened from the keyboard.
  page().execute("document.querySelector('#settings-diagnostic-btn').focus(); return 1");
  xdotool("key --window " + main_window() + " Return");
  ASSERT_TRUE(page().wait_until([&] { return page().find("#diagnostic-terminal-modal").has_value(); }, 30s));
  // It can be left at any moment, the checks running or not.
  ASSERT_TRUE(page().find("#diagnostic-terminal-close").has_value());
  const std::string focus_inside =
      "return document.querySelector('#diagnostic-terminal-modal').contains(document.activeElement)";
  EXPECT_TRUE(page().execute(focus_inside) == json(true)) << "focus is on " << focused();
  shot("page-diagnostic-dialog");
  xdotool("key --window " + main_window() + " Escape");
  EXPECT_TRUE(page().wait_until([&] { return !page().find("#diagnostic-terminal-modal"); }, 30s));
  EXPECT_EQ(focused(), "settings-diagnostic-btn");
}

}  // namespace
}  // namespace qv::system_road

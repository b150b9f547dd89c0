#pragma once
// The base of the tests of the page in the real window pressed with the X
// server's own mouse and keyboard (xdotool), not through the page: a press's
// time stamp and the desktop's count of it are then the desktop's, as a
// user's are. The session sets the desktop's double-click interval, the
// daemon runs, the application is up in English.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netns/netns.h"
#include "system-road/window_road_test.h"
#include "system-road/window_road_world.h"
#include "user_session.h"

namespace qv::system_road {

// The desktop's double-click interval in this session.
inline constexpr int kDesktopDoubleClickMs = 650;

// The gaps between the presses of one multiple click, as a hand makes them.
using Rhythm = std::vector<std::chrono::milliseconds>;

class XInputWindowTest : public WindowRoadTest {
 protected:
  using json = nlohmann::json;

  virtual int desktop_double_click_ms() const { return kDesktopDoubleClickMs; }

  void SetUp() override {
    WindowRoadTest::SetUp();
    if (IsSkipped()) return;
    if (!has_xdotool()) GTEST_SKIP() << "xdotool is missing (it presses the mouse and the keys)";
    world_->user().write_user_file(world_->user().home() + "/.config/gtk-3.0/settings.ini",
                                   "[Settings]\ngtk-double-click-time=" + std::to_string(desktop_double_click_ms()) +
                                       "\n");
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

  // Moves the X server's pointer to the middle of the first match of `css`
  // and does `actions` there (xdotool commands, chained: "click 1 sleep 0.2
  // key Return"). The page notes each press that reaches it from here on
  // (presses_seen()).
  void x_input_at(const std::string& css, const std::string& actions) {
    page().execute("window.__presses = [];"
                   " if (!window.__notingPresses) {"
                   "   window.__notingPresses = true;"
                   "   window.addEventListener('pointerdown',"
                   "     (e) => window.__presses.push([Math.round(e.timeStamp), e.detail]), true);"
                   " }"
                   " return 1");
    const json middle = middle_of(css);
    const std::string window = main_window();
    ASSERT_FALSE(window.empty()) << "the main window is not on the screen";
    xdotool("mousemove --sync --window " + window + " " + std::to_string(middle[0].get<int>()) + " " +
            std::to_string(middle[1].get<int>()) + " " + actions);
  }

  // Presses the left button on the middle of the first match of `css`, as
  // the X server's mouse: once, then once more after each gap of `rhythm`.
  void press_with_mouse(const std::string& css, const Rhythm& rhythm = {}) {
    std::string presses = "click --delay 0 1";
    for (const auto gap : rhythm) {
      presses += " sleep " + std::to_string(gap.count() / 1000.0) + " click --delay 0 1";
    }
    x_input_at(css, presses);
  }

  // The presses of the last press_with_mouse that reached the page (not
  // swallowed as part of a click that opened something): [time stamp, the
  // desktop's count] of each.
  std::string presses_seen() { return page().execute("return window.__presses || []").dump(); }
  size_t pressed_count() { return page().execute("return (window.__presses || []).length").get<size_t>(); }

  // The same on the connect button, as a click of its own: the world starts
  // it past the desktop's double-click interval after any press of the
  // button before it.
  void press_toggle_with_mouse(const Rhythm& rhythm = {}) {
    world_->press_toggle([&] { press_with_mouse("#vpn-toggle-btn", rhythm); });
  }

  // The connect button is pressed with the X server's mouse here, also to
  // connect, disconnect and sign in: a press's time stamp is the X server's,
  // a WebDriver click's the page's own, and the two clocks may stand seconds
  // apart, so a press of each could seem one double click.
  bool toggle_to(const std::string& wanted) {
    world_->click_toggle(std::chrono::seconds(120), [&] { press_with_mouse("#vpn-toggle-btn"); });
    return wait_phase(wanted);
  }
  void sign_in(const std::string& email) {
    world_->sign_in(email, {}, [&] { press_with_mouse("#vpn-toggle-btn"); });
  }

  // Notes what the page asks of the shell as it posts it from now on: each
  // command with its arguments, and whether its answer came (toggles(),
  // answered()). The handler's script object keeps what is set on it only
  // while it lives: the page's window holds it.
  void note_asks() {
    page().execute(
        "window.__asked = [];"
        " const h = window.webkit.messageHandlers.quorvelin;"
        " if (!h.postMessage.notes) {"
        "   const post = h.postMessage.bind(h);"
        "   h.postMessage = (m) => {"
        "     const ask = { cmd: m && m.cmd, args: m && m.args, answered: false };"
        "     window.__asked.push(ask);"
        "     const answer = post(m);"
        "     Promise.resolve(answer).then(() => { ask.answered = true; }, () => { ask.answered = true; });"
        "     return answer;"
        "   };"
        "   h.postMessage.notes = true;"
        " }"
        " window.__notedHandler = h;"
        " return 1");
  }
  // What the page asked of the connection since note_asks(): connect (true) or not.
  json toggles() {
    return page().execute(
        "return window.__asked.filter((a) => a.cmd === 'toggle_vpn').map((a) => !!(a.args && a.args.connected))");
  }
  // The page asked `command` since note_asks() and has every answer.
  bool answered(const std::string& command) {
    return page().execute("const asked = window.__asked.filter((a) => a.cmd === arguments[0]);"
                          " return asked.length > 0 && asked.every((a) => a.answered)",
                          json::array({command})) == json(true);
  }

  // `holds` stays true for `span` (checked every 250 ms).
  static bool keeps(const std::function<bool()>& holds, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (!holds()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
  }

  // The phase stays `wanted` for `span`.
  bool stays(const std::string& wanted, std::chrono::milliseconds span) {
    return keeps([&] { return world_->phase() == wanted; }, span);
  }

  // The window's page as drawn (artifacts/window-road/<name>.png).
  void shot(const std::string& name) { std::cout << "screenshot: " << world_->screenshot(name) << std::endl; }

  // The middle of the first match of `css`, in the page's coordinates.
  json middle_of(const std::string& css) {
    return page().execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]",
        json::array({css}));
  }

  // Chooses the page's language the way a user does, in the settings.
  void choose_language(const std::string& code) {
    page().click_on("#nav-settings");
    page().click_on("#settings-language-row");
    page().click_on("#language-option-" + code);
    ASSERT_TRUE(page().wait_until([&] { return page().execute("return document.documentElement.lang") == json(code); },
                                 std::chrono::seconds(30)));
  }

  // The id of the element that has the page's focus ("" when none has an id).
  std::string focused() {
    const json id = page().execute("return document.activeElement ? document.activeElement.id : ''");
    return id.is_string() ? id.get<std::string>() : "";
  }
};

}  // namespace qv::system_road

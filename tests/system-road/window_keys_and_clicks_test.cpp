// The connect button pressed from the keyboard, and right after a press that
// came to nothing, in the real window with the X server's own mouse and
// keyboard. WebKitGTK puts the click of Return in the middle of the focused
// button, where a mouse press lands, yet the desktop never counts a key into
// a multiple click, nor a press whose click never came: such a press acts as
// on every other control. Signed in, the service answers slowly, so the
// connect the first press starts still says "Connecting" when the later one
// lands, and the later one cancels it:
//   - Return 150 ms and 250 ms after the mouse click that started it;
//   - a mouse press dragged off the button (no click comes of it), then at
//     once a press on the same spot, which the desktop counts as the second
//     of a double click;
//   - Return twice, 100 ms apart: two clicks, a connect and its cancel;
// each in English and in Arabic, every gap well within the desktop's 650 ms
// double-click interval (or, before the dragged press, well past it).
// Screenshots go to artifacts/window-road/keys-clicks-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "peers/service/test_service.h"
#include "system-road/x_input_window_test.h"

namespace qv::system_road {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct LaterPressCase {
  std::string name;
  // xdotool commands on the middle of the focused connect button, from
  // "Disconnected": the press that connects, then the one that must cancel.
  std::string presses;
};

const std::vector<LaterPressCase> kLaterPresses = {
    {"return-150ms-after-click", "click --delay 0 1 sleep 0.15 key Return"},
    {"return-250ms-after-click", "click --delay 0 1 sleep 0.25 key Return"},
    // 1.5 s after the click that connects (a click of its own), pressed,
    // dragged 120 px down off the button, released, back, and pressed again.
    {"press-after-dragged-press",
     "click --delay 0 1 sleep 1.5 mousedown 1 sleep 0.05 mousemove_relative 0 60 sleep 0.05 mousemove_relative 0 60"
     " sleep 0.05 mouseup 1 sleep 0.05 mousemove_relative -- 0 -120 sleep 0.05 click --delay 0 1"},
    {"return-twice-100ms", "key Return sleep 0.1 key Return"},
};

class WindowKeysAndClicks : public XInputWindowTest {
 protected:
  // Notes each press and click that reaches the connect button from now on,
  // with the phase the button showed then (button_events()).
  void note_button() {
    page().execute("window.__buttonEvents = [];"
                   " if (!window.__notingButton) {"
                   "   window.__notingButton = true;"
                   "   for (const type of ['mousedown', 'click']) {"
                   "     window.addEventListener(type, (e) => {"
                   "       const b = e.target instanceof Element && e.target.closest('#vpn-toggle-btn');"
                   "       if (b) window.__buttonEvents.push({ type, detail: e.detail, at: Math.round(e.timeStamp),"
                   "         x: Math.round(e.clientX), y: Math.round(e.clientY), phase: b.dataset.phase });"
                   "     }, true);"
                   "   }"
                   " }"
                   " return 1");
  }
  json button_events() { return page().execute("return window.__buttonEvents || []"); }
  size_t clicks_on_button() {
    return page().execute("return (window.__buttonEvents || []).filter((e) => e.type === 'click').length").get<size_t>();
  }
  bool takes_clicks() {
    return page().execute("return document.querySelector('#vpn-toggle-btn')?.dataset.settling !== 'true'") == json(true);
  }

  // From "Disconnected", the case's presses on the connect button, which has
  // the page's focus: the first connects, the second cancels the connect.
  void later_press_cancels(const LaterPressCase& c, const std::string& language) {
    SCOPED_TRACE(c.name + ", " + language);
    ASSERT_TRUE(page().wait_until([&] { return world_->phase() == "off" && takes_clicks(); }, 180s))
        << "the phase is " << world_->phase();
    note_asks();
    note_button();
    page().execute("document.querySelector('#vpn-toggle-btn').focus(); return 1");
    world_->press_toggle([&] { x_input_at("#vpn-toggle-btn", c.presses); });
    ASSERT_TRUE(page().wait_until([&] { return clicks_on_button() >= 2; }, 60s))
        << "the two clicks did not reach the button (focus on \"" << focused() << "\"): " << button_events();
    const json events = button_events();
    EXPECT_EQ(toggles(), json::array({true, false})) << "the later press did not cancel; what reached the button: "
                                                     << events;
    EXPECT_EQ(events.back().value("phase", ""), "connecting") << "the later press came after the connect: " << events;
    if (toggles() == json::array({true, false})) {
      EXPECT_TRUE(wait_phase("off")) << world_->app_log();
      EXPECT_TRUE(stays("off", 3s)) << "the connect went on after the press that cancelled it";
    }
    shot("keys-clicks-" + c.name + "-" + language);
    std::cout << c.name << ", " << language << ": " << events << std::endl;
    // Off again for the next case, whatever this one did.
    if (world_->phase() != "off") {
      ASSERT_TRUE(toggle_to("off")) << world_->app_log();
    }
  }
};

TEST_F(WindowKeysAndClicks, ReturnOrAPressAfterADraggedPressIsNeverPartOfAMultipleClick) {
  sign_in("user@example.com");
  world_->with_service(
      [](qv::testing::TestService& service) { service.set_state({{"stall_answers_after_head_ms", 6000}}); });
  for (const std::string language : {"en", "ar"}) {
    if (language != "en") {
      choose_language(language);
      page().click_on("#nav-home");
    }
    for (const LaterPressCase& c : kLaterPresses) {
      later_press_cancels(c, language);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace qv::system_road

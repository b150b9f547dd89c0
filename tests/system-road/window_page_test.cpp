// The page's habits as a person meets them in the real window, pressed with
// the X server's own mouse and keyboard (xdotool), not through the page:
//   - a double click on the connect button is one click: the desktop's
//     double-click interval (GTK's setting, here longer than the page's own
//     400 ms) reaches the page, two presses within it connect and stay
//     connected, and a later press while connecting still cancels;
//   - Escape closes a dialog and the focus goes back to what opened it;
//   - a double click that opens a page or a panel is one click: the second
//     press does nothing on what opened (a region, a language, a word of the
//     sign-in panel's title), in English and in Arabic;
//   - so is a double click on what takes itself away: the second press does
//     nothing on what took its place ("Sign in / Create account" where "Sign
//     out" was, the settings row beneath the diagnostic window's "Close"), in
//     English and in Arabic;
//   - a slow triple click (presses 250 ms apart, under the desktop's default
//     400 ms interval, so its third press lands past the interval from the
//     first but within it from the second) is one click too, as the desktop
//     counts it: on "Sign out", the diagnostic's "Close", "Change region" and
//     the connect button;
//   - so is a hesitant triple click (280 ms, then 440 ms: the desktop counts
//     the third press within twice its interval of the first, however long
//     after the second) on "Change region", "Sign out" and the diagnostic's
//     "Close", in English and in Arabic;
//   - the connect button's double and triple clicks on a busy page (one that
//     handles each later press 700 ms after the one before) are one click:
//     from "Disconnected" they connect, from "Connected" they disconnect, and
//     nothing more;
//   - keys typed on the X keyboard just before a click on the sign-in
//     panel's "Send code" or "Sign in / Sign up", on a loaded machine, all
//     reach the field before the button reads it; the shell's count of the
//     keys it handed the page agrees with the page's own for the keys typed
//     in a field (modifiers alone, editing commands, Tab among them).
// Screenshots go to artifacts/window-road/page-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/cpu_load.h"
#include "peers/service/test_service.h"
#include "system-road/x_input_window_test.h"

namespace qv::system_road {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// GTK's own, when the desktop sets none.
constexpr int kDefaultDoubleClickMs = 400;

// A double click as a hand makes it.
const Rhythm kDoubleClick = {90ms};
// Under GTK's default interval: 250 ms apart.
const Rhythm kSlowTripleClick = {250ms, 250ms};
// Under this session's interval: 200 ms, then 800 ms (past the interval
// after the second press, and the third 1000 ms after the first, well within
// twice the interval, where the desktop still counts it: a loaded machine
// that stretches the gaps a little does not make it another click).
const Rhythm kHesitantTripleClick = {200ms, 800ms};

class WindowPage : public XInputWindowTest {
 protected:
  // The page is busy for `ms` right after the next click it handles, as when
  // it starts a connect on a loaded machine: the presses after it wait.
  void busy_after_next_click(int ms) {
    page().execute("const ms = arguments[0]; window.addEventListener('click', () => {"
                   " const until = performance.now() + ms; while (performance.now() < until); }, { once: true });"
                   " return 1",
                   json::array({ms}));
  }

  // The toast's text ("" when none shows).
  std::string toast() { return page().find("#global-toast-notifier") ? page().text_of("#global-toast-notifier") : ""; }

  // The buttons a press at `point` would land on, the topmost first, beneath
  // dialogs too: [id, text] of each.
  json buttons_at(const json& point) {
    return page().execute(
        "return [...new Set(document.elementsFromPoint(arguments[0], arguments[1])"
        ".map((e) => e.closest('button')).filter(Boolean))].map((b) => [b.id, b.textContent])",
        point);
  }

  // Signs out with a double click on "Sign out" (or `presses` presses
  // `apart`), the account screen scrolled to its end as a user does to reach
  // it: the first press signs out, the others land on what now stands there
  // and must not open the sign-in panel.
  void multiple_click_sign_out(const std::string& language, const Rhythm& rhythm = kDoubleClick) {
    SCOPED_TRACE(language + ", " + clicks_name(rhythm));
    page().click_on("#nav-account");
    page().wait_for("#account-logout-btn");
    page().execute("const main = document.querySelector('main'); main.scrollTop = main.scrollHeight; return 1");
    ASSERT_TRUE(page().wait_until([&] { return !page().find("#global-toast-notifier"); }, 60s));
    const json point = middle_of("#account-logout-btn");
    const json covering = buttons_at(point);
    ASSERT_TRUE(!covering.empty() && covering[0][0] == "account-logout-btn") << "something covers Sign out: " << covering;
    press_with_mouse("#account-logout-btn", rhythm);
    ASSERT_TRUE(page().wait_until([&] { return !page().find("#account-logout-btn"); }, 30s)) << "still signed in";
    // 2 s, for the answer to a press that should have done nothing.
    EXPECT_TRUE(keeps([&] { return !page().find("#auth-view"); }, 2s))
        << "a later press opened the sign-in panel; the presses that reached the page: " << presses_seen();
    shot(clicks_name(rhythm) + "-sign-out-" + language);
    // What the second press landed on: the button that took the place of Sign out.
    if (!page().find("#auth-view")) {
      const json under = buttons_at(point);
      EXPECT_TRUE(!under.empty() && under[0][0] != "account-logout-btn") << "nothing took the place of Sign out: " << under;
    } else {
      page().click_on("#auth-close-btn");
    }
  }

  // Closes the network diagnostic's window with a double click on "Close"
  // (or `presses` presses `apart`): the later presses land on the settings
  // control beneath and must do nothing.
  void multiple_click_close_diagnostic(const std::string& language, const Rhythm& rhythm = kDoubleClick) {
    SCOPED_TRACE(language + ", " + clicks_name(rhythm));
    page().click_on("#nav-settings");
    page().wait_for("#settings-diagnostic-btn");
    // Opened where the list starts (a click of the page's own, which scrolls nothing).
    page().execute("document.querySelector('main').scrollTop = 0;"
                   " document.querySelector('#settings-diagnostic-btn').click(); return 1");
    ASSERT_TRUE(page().wait_until([&] { return page().find("#diagnostic-terminal-close").has_value(); }, 30s));
    ASSERT_TRUE(page().wait_until([&] { return !page().find("#global-toast-notifier"); }, 60s));
    const json point = middle_of("#diagnostic-terminal-close");
    json beneath = json::array();
    for (const json& button : buttons_at(point)) {
      if (button[0] != "diagnostic-terminal-close") beneath.push_back(button);
    }
    ASSERT_FALSE(beneath.empty()) << "no settings control beneath Close: a later press could not act";
    press_with_mouse("#diagnostic-terminal-close", rhythm);
    ASSERT_TRUE(page().wait_until([&] { return !page().find("#diagnostic-terminal-modal"); }, 30s));
    const auto nothing_opened = [&] {
      return page().find("#settings-view").has_value() && !page().find("#diagnostic-terminal-modal") && toast().empty();
    };
    EXPECT_TRUE(keeps(nothing_opened, 2s)) << "a later press acted on " << beneath[0] << "; toast \"" << toast()
                                           << "\"; the presses that reached the page: " << presses_seen();
    shot(clicks_name(rhythm) + "-close-diagnostic-" + language);
  }

  // Screenshots keep their names for a double click at 90 ms; others name
  // the presses and their gaps ("page-3-presses-250ms", "page-3-presses-280-440ms").
  static std::string clicks_name(const Rhythm& rhythm) {
    if (rhythm == kDoubleClick) return "page-double-click";
    std::string gaps;
    for (const auto gap : rhythm) {
      if (gaps.empty() || gap != rhythm.front()) gaps += (gaps.empty() ? "" : "-") + std::to_string(gap.count());
    }
    return "page-" + std::to_string(rhythm.size() + 1) + "-presses-" + gaps + "ms";
  }

  // Connected with Germany chosen, "Change region" pressed `presses` times
  // `apart`: the first opens the region page, the later ones land on "Fast
  // mode" beneath and must not switch the exit away from Germany.
  void presses_on_change_region(const Rhythm& rhythm) {
    SCOPED_TRACE(clicks_name(rhythm));
    page().click_on("#nav-settings");
    page().click_on("#settings-region-row");
    note_asks();
    page().click_on("#region-option-DE");
    // Connected, the choice is answered (and its toast shown) once the
    // connection has taken it: the toasts waited out below include its own.
    ASSERT_TRUE(page().wait_until([&] { return answered("set_country_preference"); }, 180s)) << world_->app_log();
    const auto preference = [&] { return invoke("vpn_status")["data"].value("countryPreference", "?"); };
    ASSERT_TRUE(page().wait_until([&] { return preference() == "DE"; }, 180s));
    page().click_on("#nav-home");
    if (world_->phase() != "connected") {
      ASSERT_TRUE(toggle_to("connected")) << world_->app_log();
    }
    const auto exit_country = [&] { return invoke("vpn_status")["data"].value("exitCountryCode", "?"); };
    ASSERT_TRUE(page().wait_until([&] { return exit_country() == "DE"; }, 120s));
    page().click_on("#nav-settings");
    page().wait_for("#settings-region-row");
    // The toasts of the steps before have gone.
    ASSERT_TRUE(page().wait_until([&] { return !page().find("#global-toast-notifier"); }, 60s));
    press_with_mouse("#settings-region-row", rhythm);
    // 2 s, for the answer to a press that should have done nothing.
    EXPECT_TRUE(keeps([&] { return toast().empty() && preference() == "DE" && exit_country() == "DE"; }, 2s))
        << "toast \"" << toast() << "\", preference \"" << preference() << "\", exit \"" << exit_country()
        << "\"; the presses that reached the page: " << presses_seen();
    EXPECT_TRUE(page().find("#settings-region-page")) << "a later press left the region page";
    shot(clicks_name(rhythm) + "-region-en");
    EXPECT_EQ(invoke("vpn_status")["data"].value("connected", false), true);
  }
};

TEST_F(WindowPage, DoubleClickOnConnectIsOneClickAndALaterClickStillCancels) {
  sign_in("user@example.com");
  // The shell told the page the desktop's interval before the page's script ran.
  EXPECT_EQ(page().execute("return window.quorvelinDesktop && window.quorvelinDesktop.doubleClickMs"),
            kDesktopDoubleClickMs);

  // A double click as people make it: 90 ms between the presses.
  press_toggle_with_mouse(kDoubleClick);
  ASSERT_TRUE(wait_phase("connected")) << world_->app_log();
  EXPECT_TRUE(stays("connected", 3s)) << "the second press undid the first";
  shot("page-double-click-connected");

  ASSERT_TRUE(toggle_to("off"));
  // Slower, still within the desktop's interval (beyond the page's own 400 ms).
  press_toggle_with_mouse({500ms});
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
  press_toggle_with_mouse();
  ASSERT_TRUE(page().wait_until([&] { return world_->phase() == "connecting"; }, 30s));
  std::this_thread::sleep_for(std::chrono::milliseconds(kDesktopDoubleClickMs + 150));
  ASSERT_EQ(world_->phase(), "connecting") << "the connect ended before the second press could cancel it";
  press_toggle_with_mouse();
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
  press_toggle_with_mouse(kDoubleClick);
  ASSERT_TRUE(page().wait_until([&] { return page().find("#auth-form").has_value(); }, 60s));
  EXPECT_EQ(page().execute("return window.getSelection().toString()"), json(""));
  shot("page-double-click-sign-in-en");
  page().click_on("#auth-close-btn");
  sign_in("user@example.com");

  // Connected with Germany chosen: the region page puts "Fast mode" under
  // the pointer, which must not switch the exit to the other country.
  presses_on_change_region(kDoubleClick);
  if (HasFatalFailure()) return;

  // In Arabic, the language page puts a language under the pointer.
  page().execute("const p = document.querySelector('#settings-region-page');"
                 " if (p) p.parentElement.querySelector('button').click(); return 1");
  page().click_on("#settings-language-row");
  page().click_on("#language-option-ar");
  ASSERT_TRUE(page().wait_until([&] { return page().execute("return document.documentElement.lang") == json("ar"); }, 30s));
  page().execute("document.querySelector('#settings-language-page').parentElement.querySelector('button').click(); return 1");
  page().wait_for("#settings-language-row");
  ASSERT_TRUE(page().wait_until([&] { return !page().find("#global-toast-notifier"); }, 60s));
  press_with_mouse("#settings-language-row", kDoubleClick);
  const auto language = [&] { return page().execute("return document.documentElement.lang"); };
  EXPECT_TRUE(keeps([&] { return toast().empty() && language() == json("ar"); }, 2s))
      << "toast \"" << toast() << "\", language " << language();
  EXPECT_TRUE(page().find("#settings-language-page")) << "the second press left the language page";
  EXPECT_EQ(page().execute("return localStorage.getItem('quorvelin.languagePreference')"), json("ar"));
  EXPECT_EQ(page().execute("return window.getSelection().toString()"), json(""));
  shot("page-double-click-language-ar");
}

// Dedicated lines on offer make the account screen scroll: signed out, it
// stays scrolled to its end and "Sign in / Create account" stands where
// "Sign out" was.
void offer_dedicated_lines(WindowRoadWorld& world) {
  json payload = world.account_payload();
  payload["commerce"]["dedicatedProducts"] = json::array();
  for (const char* name : {"Tokyo", "Frankfurt"}) {
    payload["commerce"]["dedicatedProducts"].push_back({{"id", name}, {"name", name}, {"type", "exclusive"},
                                                        {"inStock", true}, {"stockLeft", 2}, {"trafficHuman", "1TB"},
                                                        {"monthlyPriceCny", "199"}});
  }
  world.with_service([&](qv::testing::TestService& service) { service.set_state({{"payload", payload}}); });
}

// A double click on what takes itself away: the first press acts, the
// second, within the desktop's interval and on the same spot, lands on what
// took the control's place and must do nothing.
TEST_F(WindowPage, DoubleClickThatTakesTheControlAwayDoesNothingOnWhatTookItsPlace) {
  offer_dedicated_lines(*world_);
  sign_in("user@example.com");
  multiple_click_close_diagnostic("en");
  multiple_click_sign_out("en");
  if (HasFatalFailure()) return;

  choose_language("ar");
  page().click_on("#nav-home");
  sign_in("user@example.com");
  multiple_click_sign_out("ar");
  multiple_click_close_diagnostic("ar");
}

TEST_F(WindowPage, EscapeClosesADialogAndTheFocusGoesBack) {
  sign_in("user@example.com");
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

// The desktop's default interval (400 ms) and presses 250 ms apart, as a
// slow triple click or a user pressing again because the first press seemed
// not to take: the desktop counts each press from the press before it, so
// the third press, 500 ms after the first, is still part of the click.
class WindowSlowClicks : public WindowPage {
 protected:
  int desktop_double_click_ms() const override { return kDefaultDoubleClickMs; }
};

TEST_F(WindowSlowClicks, SlowTripleClickIsOneClickOnWhatTookItsPlace) {
  EXPECT_EQ(page().execute("return window.quorvelinDesktop && window.quorvelinDesktop.doubleClickMs"),
            kDefaultDoubleClickMs);
  offer_dedicated_lines(*world_);
  sign_in("user@example.com");

  // Connect: the later presses neither cancel the connect the first started
  // nor start another. The service answers slowly, so the connect is still
  // under way when they land.
  world_->with_service(
      [](qv::testing::TestService& service) { service.set_state({{"stall_answers_after_head_ms", 4000}}); });
  note_asks();
  press_toggle_with_mouse(kSlowTripleClick);
  ASSERT_TRUE(wait_phase("connected")) << "the phase is " << world_->phase() << "\n" << world_->app_log();
  world_->with_service(
      [](qv::testing::TestService& service) { service.set_state({{"stall_answers_after_head_ms", 0}}); });
  EXPECT_TRUE(stays("connected", 3s)) << "a later press of the slow triple click undid the connect";
  EXPECT_EQ(toggles(), json::array({true})) << "one connect, and no press of the slow triple click cancelled it";
  shot("page-3-presses-250ms-connect-en");

  presses_on_change_region(kSlowTripleClick);
  if (HasFatalFailure()) return;
  page().execute("const p = document.querySelector('#settings-region-page');"
                 " if (p) p.parentElement.querySelector('button').click(); return 1");
  page().click_on("#nav-home");
  ASSERT_TRUE(toggle_to("off")) << world_->app_log();

  multiple_click_close_diagnostic("en", kSlowTripleClick);
  multiple_click_sign_out("en", kSlowTripleClick);
  if (HasFatalFailure()) return;

  choose_language("ar");
  page().click_on("#nav-home");
  sign_in("user@example.com");
  multiple_click_sign_out("ar", kSlowTripleClick);
  multiple_click_close_diagnostic("ar", kSlowTripleClick);
}

// A hesitant triple click: the first press acts, the others land on what
// took the control's place and must do nothing, the third too, though it
// comes past the interval after the second.
TEST_F(WindowPage, HesitantTripleClickIsOneClickOnWhatTookItsPlace) {
  offer_dedicated_lines(*world_);
  sign_in("user@example.com");
  presses_on_change_region(kHesitantTripleClick);
  if (HasFatalFailure()) return;
  page().execute("const p = document.querySelector('#settings-region-page');"
                 " if (p) p.parentElement.querySelector('button').click(); return 1");
  page().click_on("#nav-home");
  ASSERT_TRUE(toggle_to("off")) << world_->app_log();

  multiple_click_close_diagnostic("en", kHesitantTripleClick);
  multiple_click_sign_out("en", kHesitantTripleClick);
  if (HasFatalFailure()) return;

  choose_language("ar");
  page().click_on("#nav-home");
  sign_in("user@example.com");
  multiple_click_sign_out("ar", kHesitantTripleClick);
  multiple_click_close_diagnostic("ar", kHesitantTripleClick);
}

// The connect button's double and triple clicks on a page that is busy right
// after the first press: the page handles each later press a second after
// the one before (past the interval), the X server made them 300 ms apart.
// From "Disconnected" they connect and the connect goes on; from "Connected"
// they disconnect and nothing connects again.
TEST_F(WindowPage, ConnectButtonClicksOnABusyPageAreOneClick) {
  constexpr int kBusyMs = 1000;
  sign_in("user@example.com");
  // The service answers slowly: a connect is still under way when the later presses land.
  world_->with_service(
      [](qv::testing::TestService& service) { service.set_state({{"stall_answers_after_head_ms", 4000}}); });
  struct Case {
    std::string language;
    Rhythm rhythm;
  };
  for (const Case& c : {Case{"en", {300ms}}, Case{"zh-CN", {300ms, 300ms}}}) {
    if (c.language != "en") {
      choose_language(c.language);
      page().click_on("#nav-home");
    }
    for (const bool connected : {false, true}) {
      const std::string from = connected ? "connected" : "off";
      const std::string to = connected ? "off" : "connected";
      SCOPED_TRACE(c.language + ", " + clicks_name(c.rhythm) + " from " + from);
      ASSERT_TRUE(page().wait_until([&] { return world_->phase() == from; }, 180s)) << world_->app_log();
      note_asks();
      busy_after_next_click(kBusyMs);
      press_toggle_with_mouse(c.rhythm);
      // Every press reached the page (nothing opened to swallow one): what it asked is all it asks.
      ASSERT_TRUE(page().wait_until([&] { return pressed_count() == c.rhythm.size() + 1; }, 60s)) << presses_seen();
      EXPECT_EQ(toggles(), json::array({!connected})) << "the presses that reached the page: " << presses_seen();
      ASSERT_TRUE(wait_phase(to)) << "the phase is " << world_->phase() << "; the presses that reached the page: "
                                  << presses_seen() << "\n" << world_->app_log();
      EXPECT_TRUE(stays(to, 3s)) << "a later press undid the click; the presses that reached the page: "
                                 << presses_seen();
      EXPECT_EQ(toggles(), json::array({!connected})) << "the presses that reached the page: " << presses_seen();
      shot(clicks_name(c.rhythm) + "-busy-" + to + "-" + c.language);
    }
  }
  world_->with_service(
      [](qv::testing::TestService& service) { service.set_state({{"stall_answers_after_head_ms", 0}}); });
}

// Keys typed on the X keyboard, and the button pressed with the mouse 150 ms
// after the last, while four busy loops run on every core: the address the
// service is asked to mail, round after round, and the code it is asked to
// take, are whole. WebKit hands keys to the page one by one while the press
// travels beside them, so without the page waiting for the keys typed before
// a press the press is handled first and the field read short. The address is
// long (64 characters): each key the web process takes longer than the gap
// between keys leaves the page further behind the keyboard when the press
// comes. Keys come 25 ms apart, as a quick typist's, and in every other round
// 10 ms apart, which leaves the page behind on a machine quicker than the one
// that first lost them (there the panel took about 40 ms a key).
class WindowTypedKeys : public WindowPage {
 protected:
  static constexpr int kKeyDelayMs = 25;
  static constexpr int kQuickKeyDelayMs = 10;
  static constexpr double kClickAfterS = 0.15;

  // Types `text` (letters, digits, "@" and ".") into the focused field with
  // the X server's keyboard, `key_delay_ms` a key, then presses the middle of `css` with its mouse,
  // the pointer already there: one xdotool run, so nothing but its own sleep
  // stands between the last key and the press.
  void type_then_press(const std::string& text, const std::string& css, int key_delay_ms = kKeyDelayMs) {
    const json middle = middle_of(css);
    const std::string window = main_window();
    ASSERT_FALSE(window.empty()) << "the main window is not on the screen";
    std::string keys;
    for (const char c : text) keys += c == '@' ? " at" : c == '.' ? " period" : std::string(" ") + c;
    xdotool("windowfocus " + window + " mousemove --sync --window " + window + " " +
            std::to_string(middle[0].get<int>()) + " " + std::to_string(middle[1].get<int>()) + " key --delay " +
            std::to_string(key_delay_ms) + keys + " sleep " + std::to_string(kClickAfterS) + " click 1");
  }

  // The sign-in panel, opened from the connect button; the e-mail field has the focus.
  void open_sign_in() {
    press_toggle_with_mouse();
    ASSERT_TRUE(page().wait_until([&] { return page().find("#auth-form").has_value(); }, 60s));
    ASSERT_TRUE(page().wait_until([&] { return focused() == "auth-email"; }, 30s)) << "focus is on " << focused();
  }
  void close_sign_in() {
    page().click_on("#auth-close-btn");
    ASSERT_TRUE(page().wait_until([&] { return !page().find("#auth-view"); }, 30s));
  }

  json mailbox() {
    json box;
    world_->with_service([&](qv::testing::TestService& service) { box = service.state()["mailbox"]; });
    return box;
  }
  // The codes the service was asked to take in a sign-in.
  std::vector<std::string> login_codes() {
    std::vector<std::string> codes;
    world_->with_service([&](qv::testing::TestService& service) {
      for (const auto& request : service.requests()) {
        if (request.method != "POST" || request.path.find("login") == std::string::npos) continue;
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("code")) codes.push_back(body["code"].dump());
      }
    });
    return codes;
  }
  // [the shell's count of keys at the last press, the page's own count].
  json key_counts() {
    return page().execute_async(
        "const done = arguments[arguments.length - 1];"
        " window.webkit.messageHandlers.quorvelinKeys.postMessage(null)"
        "   .then((handed) => done([handed, window.quorvelinKeys.seen]), (e) => done([String(e), -1]))");
  }
  std::string field(const std::string& css) {
    return page().execute("return document.querySelector(arguments[0])?.value ?? ''", json::array({css}));
  }
};

TEST_F(WindowTypedKeys, KeysTypedJustBeforeAClickAllReachTheField) {
  const std::string email = "first.second.third.fourth.fifth.sixth.seventh.eighth@example.com";
  constexpr int kRounds = 12;
  qc::testing::CpuLoad load(4);
  std::cout << "busy loops: " << load.threads() << std::endl;

  for (int round = 1; round <= kRounds; ++round) {
    const int key_delay_ms = round % 2 ? kKeyDelayMs : kQuickKeyDelayMs;
    SCOPED_TRACE("the address, round " + std::to_string(round) + ", keys " + std::to_string(key_delay_ms) +
                 " ms apart");
    world_->with_service([](qv::testing::TestService& service) {
      service.set_state({{"check_codes", true}, {"mailbox", json::object()}});
    });
    open_sign_in();
    if (HasFatalFailure()) return;
    type_then_press(email, "#auth-send-code-btn", key_delay_ms);
    // The page asks for the code, or says the address is no address.
    const bool answered = page().wait_until([&] { return !mailbox().empty() || !toast().empty(); }, 60s);
    const json box = mailbox();
    EXPECT_TRUE(answered && box.size() == 1 && box.contains(email))
        << "asked to mail " << box << ", toast \"" << toast() << "\", the field holds \"" << field("#auth-email")
        << "\"; keys counted by the shell at the press and by the page: " << key_counts();
    shot("page-typed-keys-send-code-" + std::to_string(round));
    if (round < kRounds) close_sign_in();
    if (HasFatalFailure()) return;
  }

  // The last round's code, typed into the code field (focused once the code went out).
  std::string code;
  ASSERT_TRUE(page().wait_until([&] {
    code = mailbox().value(email, "");
    return !code.empty() && focused() == "auth-code";
  }, 60s)) << "focus is on " << focused();
  type_then_press(code, "#auth-submit-btn");
  const bool signed_in = page().wait_until([&] { return !page().find("#auth-view"); }, 60s);
  shot("page-typed-keys-signed-in");
  EXPECT_TRUE(signed_in) << "still on the sign-in panel; codes sent " << json(login_codes()) << " of " << code
                         << ", toast \"" << toast() << "\", the field holds \"" << field("#auth-code") << "\"";
  EXPECT_EQ(login_codes(), std::vector<std::string>{json(code).dump()});
}

// The shell's count of the keys it handed the view, as it stands at the next
// mouse press, and the page's own count agree for the keys a user presses in
// a field: a key the shell counts that never reaches the page
// would hold the sign-in panel's next press. Each row is typed on the X
// keyboard into the e-mail field, then the field is pressed with the mouse.
TEST_F(WindowTypedKeys, TheShellCountsTheKeysThePageReceives) {
  struct Keys {
    const char* what;
    const char* xdotool_keys;
  };
  const Keys rows[] = {
      {"letters", "a b c"},
      {"a modifier alone", "shift ctrl alt super"},
      {"a shifted key", "shift+at"},
      {"an editing command", "ctrl+a ctrl+c BackSpace"},
      {"moving the caret", "Left Right Home End"},
      {"a key the page does not take", "F2 F7"},
      {"focus moving out and back", "Tab shift+Tab"},
  };
  open_sign_in();
  if (HasFatalFailure()) return;
  const std::string window = main_window();
  ASSERT_FALSE(window.empty()) << "the main window is not on the screen";
  // What each key the page receives is, for the failure message.
  page().execute(
      "window.__keyLog = [];"
      " window.addEventListener('keydown', (e) => window.__keyLog.push([e.key, e.keyCode, e.isComposing]), true);"
      " return 1");
  json before = json::array({0, 0});
  for (const Keys& row : rows) {
    SCOPED_TRACE(row.what);
    const json middle = middle_of("#auth-email");
    xdotool("windowfocus " + window + " key --delay 60 " + row.xdotool_keys + " mousemove --sync --window " + window +
            " " + std::to_string(middle[0].get<int>()) + " " + std::to_string(middle[1].get<int>()) + " click 1");
    json counts;
    const bool agree = page().wait_until([&] {
      counts = key_counts();
      return counts.is_array() && counts[0].is_number() && counts[1].is_number() &&
             counts[0].get<double>() - before[0].get<double>() == counts[1].get<double>() - before[1].get<double>();
    }, 30s);
    EXPECT_TRUE(agree) << "the shell counted " << counts[0] << " keys at the press (" << before[0]
                       << " before these), the page " << counts[1] << " (" << before[1] << "): "
                       << page().execute("return window.__keyLog.splice(0)");
    page().execute("window.__keyLog = []; return 1");
    before = counts;
  }
  shot("page-key-counts");
}

}  // namespace
}  // namespace qv::system_road

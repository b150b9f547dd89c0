// What the window trap takes as "the window went" and what it still reports:
// real requests on the private X display about windows that are there, that
// went, and that left the screen.
// GoogleTest before Xlib, whose macros (Bool, None) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <string>

#include "gui_session.h"
#include "x11_window_trap.h"

namespace qv::shell::testing {
namespace {

// A connection with two top-level windows of its own: one mapped, one that
// went (its id destroyed before the case runs) and one never mapped.
struct Windows {
  Display *d = XOpenDisplay(nullptr);
  Window shown = None, went = None, unmapped = None;
  Windows() {
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    shown = XCreateSimpleWindow(d, root, 0, 0, 50, 40, 0, 0, 0);
    went = XCreateSimpleWindow(d, root, 0, 0, 50, 40, 0, 0, 0);
    unmapped = XCreateSimpleWindow(d, root, 0, 0, 50, 40, 0, 0, 0);
    XMapWindow(d, shown);
    XDestroyWindow(d, went);
    XSync(d, False);
  }
  ~Windows() {
    if (d) XCloseDisplay(d);
  }
  Windows(const Windows &) = delete;
  Windows &operator=(const Windows &) = delete;
};

void read_name(Display *d, Window w) {
  char *name = nullptr;
  XFetchName(d, w, &name);
  if (name) XFree(name);
}

void read_geometry(Display *d, Window w) {
  Window root;
  int x, y;
  unsigned width, height, border, depth;
  XGetGeometry(d, w, &root, &x, &y, &width, &height, &border, &depth);
}

void read_pixels(Display *d, Window w) {
  if (XImage *image = XGetImage(d, w, 0, 0, 50, 40, AllPlanes, ZPixmap)) XDestroyImage(image);
}

void send_close(Display *d, Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  XSendEvent(d, w, False, NoEventMask, &event);
}

std::string case_name(const char *what) {
  std::string name;
  for (const char *p = what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

struct Case {
  const char *what;
  Window Windows::*looked_at;
  Window Windows::*asked_about;
  std::function<void(Display *, Window)> request;
  bool gone;
};
void PrintTo(const Case &c, std::ostream *out) { *out << c.what; }

class X11WindowTrapTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { GuiSession::get(); }
};

TEST_P(X11WindowTrapTest, TellsWhetherTheWindowLookedAtWent) {
  const Case &c = GetParam();
  Windows windows;
  ASSERT_NE(windows.d, nullptr);
  WindowTrap trap(windows.d, windows.*c.looked_at);
  c.request(windows.d, windows.*c.asked_about);
  EXPECT_EQ(trap.gone(), c.gone);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, X11WindowTrapTest,
    ::testing::Values(Case{"name of a window that is there", &Windows::shown, &Windows::shown, read_name, false},
                      Case{"name of a window that went", &Windows::went, &Windows::went, read_name, true},
                      Case{"size of a window that went", &Windows::went, &Windows::went, read_geometry, true},
                      Case{"close request to a window that went", &Windows::went, &Windows::went, send_close, true},
                      Case{"pixels of a window that is shown", &Windows::shown, &Windows::shown, read_pixels, false},
                      Case{"pixels of a window off the screen", &Windows::unmapped, &Windows::unmapped, read_pixels,
                           true}),
    [](const auto &info) { return case_name(info.param.what); });

// Errors that do not say the window looked at went still end the program,
// with Xlib's report of what failed.
struct ReportedCase {
  const char *what;
  std::function<void(Windows &)> request;
  const char *report;
};
void PrintTo(const ReportedCase &c, std::ostream *out) { *out << c.what; }

class X11WindowTrapDeathTest : public ::testing::TestWithParam<ReportedCase> {
 protected:
  static void SetUpTestSuite() { GuiSession::get(); }
};

TEST_P(X11WindowTrapDeathTest, ReportsEveryOtherErrorAndEndsTheProgram) {
  // The dying child starts afresh, with a session of its own (forking would
  // copy the libraries' threads' state).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ReportedCase &c = GetParam();
  EXPECT_EXIT(
      {
        Windows windows;
        if (!windows.d) _exit(0);
        WindowTrap trap(windows.d, windows.shown);
        c.request(windows);
        trap.gone();
        _exit(0);
      },
      ::testing::ExitedWithCode(1), c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, X11WindowTrapDeathTest,
    ::testing::Values(
        ReportedCase{"another window that went", [](Windows &w) { read_name(w.d, w.went); }, "BadWindow"},
        ReportedCase{"a property that is no atom",
                     [](Windows &w) {
                       Atom type;
                       int format;
                       unsigned long count, after;
                       unsigned char *data = nullptr;
                       XGetWindowProperty(w.d, w.shown, 0x7fffff, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                          &after, &data);
                       if (data) XFree(data);
                     },
                     "BadAtom"},
        ReportedCase{"a window of a bad size",
                     [](Windows &w) { XResizeWindow(w.d, w.shown, 0, 0); }, "BadValue"}),
    [](const auto &info) { return case_name(info.param.what); });

}  // namespace
}  // namespace qv::shell::testing

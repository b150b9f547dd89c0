// The probe looks at windows of other clients, which may go while it looks:
// such a window is simply not the one looked for, and the program looking
// goes on. Real windows on the private X display, made and destroyed by
// another client as fast as the server takes them.
// GoogleTest before Xlib, whose macros (Bool, None) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gui_session.h"
#include "x11_probe.h"

namespace qv::shell::testing {
namespace {

constexpr int kChurnWidth = 40;
constexpr int kChurnHeight = 30;

void set_title_and_pid(Display *d, Window w, const std::string &title, pid_t pid) {
  XStoreName(d, w, title.c_str());
  const unsigned long value = static_cast<unsigned long>(pid);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char *>(&value), 1);
}

// In the child: keeps `kAlive` top-level windows titled `title`, each living
// a few round trips, destroying the oldest as it makes a new one, forever.
[[noreturn]] void churn_windows(const std::string &title, int ready_fd) {
  constexpr int kAlive = 100;
  constexpr int kPerRoundTrip = 10;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Display *d = XOpenDisplay(nullptr);
  if (!d) _exit(2);
  std::vector<Window> windows(kAlive, None);
  for (unsigned long step = 0;; ++step) {
    Window &slot = windows[step % kAlive];
    if (slot != None) XDestroyWindow(d, slot);
    slot = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, kChurnWidth, kChurnHeight, 0, 0, 0);
    set_title_and_pid(d, slot, title, getpid());
    if (step % kPerRoundTrip == 0) XSync(d, False);
    if (step == kAlive) {
      (void)!write(ready_fd, "ready\n", 6);
      close(ready_fd);
    }
  }
}

// Another client whose windows come and go while it runs.
class WindowChurn {
 public:
  explicit WindowChurn(const std::string &title) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      churn_windows(title, ready[1]);
    }
    close(ready[1]);
    started_ = pid_ > 0 && read_line(ready[0], 30000) == "ready";
    close(ready[0]);
  }
  ~WindowChurn() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  WindowChurn(const WindowChurn &) = delete;
  WindowChurn &operator=(const WindowChurn &) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return started_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// A mapped top-level window of the test's own connection.
struct OwnWindow {
  Display *d = XOpenDisplay(nullptr);
  Window id = None;
  OwnWindow(const std::string &title, int width, int height) {
    if (!d) return;
    id = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, width, height, 0, 0, 0);
    set_title_and_pid(d, id, title, getpid());
    XMapWindow(d, id);
    XSync(d, False);
  }
  ~OwnWindow() {
    if (d) XCloseDisplay(d);
  }
  OwnWindow(const OwnWindow &) = delete;
  OwnWindow &operator=(const OwnWindow &) = delete;
};

class X11ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GuiSession::get(); }
};

TEST_F(X11ProbeTest, FindsWindowsWhileAnotherClientsWindowsComeAndGo) {
  OwnWindow target("Probe target", 160, 90);
  ASSERT_NE(target.id, None);
  WindowChurn churn("Churn window");
  ASSERT_TRUE(churn.started());

  int churn_seen = 0;
  for (int look = 0; look < 100; ++look) {
    const WindowInfo found = find_window("Probe target", getpid());
    ASSERT_EQ(found.id, target.id) << "look " << look;
    EXPECT_TRUE(found.viewable);
    EXPECT_EQ(found.width, 160);
    EXPECT_EQ(found.height, 90);
    // One of the windows that come and go, or none: never another one.
    const WindowInfo passing = find_window("Churn window", churn.pid());
    if (passing.id != 0) {
      ++churn_seen;
      EXPECT_EQ(passing.width, kChurnWidth);
      EXPECT_EQ(passing.height, kChurnHeight);
    }
  }
  std::printf("windows of the other client found in passing: %d of 100 looks\n", churn_seen);
}

TEST_F(X11ProbeTest, ACloseRequestReachesAWindowThatIsThereAndNotOneThatWent) {
  OwnWindow target("Close target", 120, 80);
  ASSERT_NE(target.id, None);
  EXPECT_TRUE(send_close_request(target.id));
  XSync(target.d, False);
  XEvent event;
  ASSERT_TRUE(XCheckTypedWindowEvent(target.d, target.id, ClientMessage, &event));
  EXPECT_EQ(static_cast<Atom>(event.xclient.data.l[0]), XInternAtom(target.d, "WM_DELETE_WINDOW", False));

  XDestroyWindow(target.d, target.id);
  XSync(target.d, False);
  EXPECT_FALSE(send_close_request(target.id));
}

}  // namespace
}  // namespace qv::shell::testing

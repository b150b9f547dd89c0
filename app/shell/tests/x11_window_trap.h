// Looking at a window of another client: it may go at any moment, and a
// request about a window that is gone gets an X error, which Xlib's default
// handler answers by ending the whole program. While a WindowTrap is alive, the
// errors on its display that say its window went are recorded instead, and
// gone() tells: such a window is simply not the one looked for. They are
// BadWindow or BadDrawable naming the window, and BadMatch of GetImage (the
// window left the screen, or shrank, between asking its size and reading its
// pixels). Every other error still goes to the handler set before the trap
// (Xlib's default prints it and ends the program).
//
// Threads: Xlib has one error handler for the whole process. Only one trap is
// alive at a time in a process (a second one waits until the first ends), so a
// trap holds only the few requests about one window and is never nested. A
// thread outside a trap may use its own Display meanwhile: its errors reach
// the earlier handler as before. Nothing may set another error handler while a
// trap is alive.
//
//   WindowTrap trap(display, window);
//   XFetchName(display, window, &name);
//   if (trap.gone()) continue;
#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace qv::shell::testing {

class WindowTrap {
 public:
  WindowTrap(Display *display, Window window);
  // Waits for the server's answer to every request made in the trap first.
  ~WindowTrap();
  WindowTrap(const WindowTrap &) = delete;
  WindowTrap &operator=(const WindowTrap &) = delete;

  // True when a request made in the trap so far failed because the window went.
  bool gone();

 private:
  static int on_error(Display *display, XErrorEvent *error);
  bool says_window_went(const XErrorEvent &error) const;

  std::unique_lock<std::mutex> one_at_a_time_;
  Display *display_;
  Window window_;
  unsigned long first_serial_;
  bool gone_ = false;
};

}  // namespace qv::shell::testing

/*
 * Inspects top-level windows on the display named by DISPLAY, each public function opening its own
 * Xlib connection through DisplayGuard and closing it on return. find_window lists the root's
 * children, keeps those whose title and _NET_WM_PID match, and returns the largest. Reads on a
 * window go through a WindowTrap, and a window for which trap.gone() reports true counts as no
 * match.
 */
#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <optional>

#include "x11_window_trap.h"

namespace qv::shell::testing {

namespace {

struct DisplayGuard {
  // XOpenDisplay(nullptr) uses DISPLAY; on failure `d` stays null and every caller checks it.
  Display *d = XOpenDisplay(nullptr);
  ~DisplayGuard() {
    if (d) XCloseDisplay(d);
  }
};

pid_t window_pid(Display *d, Window w, Atom pid_atom) {
  if (pid_atom == None) return -1;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  pid_t pid = -1;
  // Xlib hands format-32 data back as an array of long, hence the unsigned long read; a property
  // of another type yields count 0.
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data));
  }
  if (data) XFree(data);
  return pid;
}

// The window when it is titled `title`, belongs to `pid` and is still there.
std::optional<WindowInfo> matching(Display *d, Window w, const std::string &title, pid_t pid, Atom pid_atom) {
  // Another client's window may go at any moment: then it is not this one.
  WindowTrap trap(d, w);
  char *name = nullptr;
  const bool titled = XFetchName(d, w, &name) && name && title == name;
  if (name) XFree(name);
  if (!titled || window_pid(d, w, pid_atom) != pid) return std::nullopt;
  XWindowAttributes attributes;
  // gone() is checked after the last request, so an error from any earlier call drops the window.
  if (!XGetWindowAttributes(d, w, &attributes) || trap.gone()) return std::nullopt;
  return WindowInfo{w, attributes.map_state == IsViewable, attributes.width, attributes.height};
}

}  // namespace

WindowInfo find_window(const std::string &title, pid_t pid) {
  DisplayGuard g;
  WindowInfo best;
  if (!g.d) return best;
  Window root = DefaultRootWindow(g.d), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(g.d, root, &root, &parent, &children, &n)) return best;
  const Atom pid_atom = XInternAtom(g.d, "_NET_WM_PID", True);
  for (unsigned int i = 0; i < n; ++i) {
    const auto window = matching(g.d, children[i], title, pid, pid_atom);
    // Strict > keeps the earlier window on ties; best starts at 0x0, so a 160x90 window beats a
    // 1x1 leader window.
    if (window && window->width * window->height > best.width * best.height) best = *window;
  }
  if (children) XFree(children);
  return best;
}

bool send_close_request(unsigned long window) {
  DisplayGuard g;
  if (!g.d) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(g.d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(g.d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  WindowTrap trap(g.d, window);
  // A nonzero status means only that the request was built; gone() tells whether the window was
  // already destroyed.
  const Status ok = XSendEvent(g.d, window, False, NoEventMask, &event);
  return ok != 0 && !trap.gone();
}

bool capture_window_png(unsigned long window, const std::string &path) {
  // ImageMagick's import reads the window's pixels from the X server.
  std::string command = "import -window " + std::to_string(window) + " '" + path + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace qv::shell::testing

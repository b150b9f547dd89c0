#include "x11_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace qv::shell::testing {

namespace {

struct DisplayGuard {
  Display *d = XOpenDisplay(nullptr);
  ~DisplayGuard() {
    if (d) XCloseDisplay(d);
  }
};

pid_t window_pid(Display *d, Window w) {
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return -1;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  pid_t pid = -1;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && count == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long *>(data));
  }
  if (data) XFree(data);
  return pid;
}

}  // namespace

WindowInfo find_window(const std::string &title, pid_t pid) {
  DisplayGuard g;
  WindowInfo best;
  if (!g.d) return best;
  Window root = DefaultRootWindow(g.d), parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(g.d, root, &root, &parent, &children, &n)) return best;
  for (unsigned int i = 0; i < n; ++i) {
    char *name = nullptr;
    bool match = XFetchName(g.d, children[i], &name) && name && title == name;
    if (name) XFree(name);
    if (!match || window_pid(g.d, children[i]) != pid) continue;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(g.d, children[i], &attributes)) continue;
    if (attributes.width * attributes.height > best.width * best.height) {
      best = {children[i], attributes.map_state == IsViewable, attributes.width, attributes.height};
    }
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
  Status ok = XSendEvent(g.d, window, False, NoEventMask, &event);
  XFlush(g.d);
  return ok != 0;
}

bool capture_window_png(unsigned long window, const std::string &path) {
  // ImageMagick's import reads the window's pixels from the X server.
  std::string command = "import -window " + std::to_string(window) + " '" + path + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace qv::shell::testing

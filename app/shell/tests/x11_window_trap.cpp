#include "x11_window_trap.h"

#include <X11/Xproto.h>

#include <atomic>

namespace qv::shell::testing {

namespace {

std::mutex trap_mutex;
// Read by the handler, which may run on a thread outside the trap for an
// error of its own display.
std::atomic<WindowTrap *> active_trap{nullptr};
std::atomic<XErrorHandler> earlier_handler{nullptr};

}  // namespace

WindowTrap::WindowTrap(Display *display, Window window)
    : one_at_a_time_(trap_mutex), display_(display), window_(window), first_serial_(NextRequest(display)) {
  active_trap.store(this);
  earlier_handler.store(XSetErrorHandler(&WindowTrap::on_error));
}

WindowTrap::~WindowTrap() {
  XSync(display_, False);
  XSetErrorHandler(earlier_handler.load());
  active_trap.store(nullptr);
}

bool WindowTrap::gone() {
  XSync(display_, False);
  return gone_;
}

bool WindowTrap::says_window_went(const XErrorEvent &error) const {
  if (error.display != display_ || error.serial < first_serial_) return false;
  switch (error.error_code) {
    case BadWindow:
    case BadDrawable:
      return error.resourceid == window_;
    case BadMatch:
      return error.request_code == X_GetImage;
    default:
      return false;
  }
}

int WindowTrap::on_error(Display *display, XErrorEvent *error) {
  WindowTrap *trap = active_trap.load();
  if (trap && trap->says_window_went(*error)) {
    trap->gone_ = true;
    return 0;
  }
  // Xlib hands back its default handler too, never null.
  return earlier_handler.load()(display, error);
}

}  // namespace qv::shell::testing

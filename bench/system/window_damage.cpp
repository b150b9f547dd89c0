#include "window_damage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "x11_window_trap.h"

namespace qv::bench {

namespace {

using qv::shell::testing::WindowTrap;

// Requests closer than this (server time, milliseconds) belong to one redraw.
constexpr unsigned long kSameRedrawMs = 4;

Display* as_display(void* display) { return static_cast<Display*>(display); }

}  // namespace

WindowDamage::WindowDamage(const std::string& display, const std::vector<std::string>& windows) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) {
    error_ = "cannot open display " + display;
    return;
  }
  display_ = x;
  int error_base = 0;
  if (!XDamageQueryExtension(x, &event_base_, &error_base)) {
    error_ = "the X server has no Damage extension";
    return;
  }
  for (const auto& window : windows) {
    const Window id = std::strtoul(window.c_str(), nullptr, 0);
    if (!id) continue;
    // The application's window may have gone since it was listed: nothing to watch there.
    WindowTrap trap(x, id);
    const Damage damage = XDamageCreate(x, id, XDamageReportRawRectangles);
    if (!trap.gone()) damages_.push_back(damage);
  }
  if (damages_.empty()) error_ = "no window to watch";
}

WindowDamage::~WindowDamage() {
  // Closing frees the damage objects; destroying one by hand fails once its
  // window has gone, as the server frees it with the window.
  if (display_) XCloseDisplay(as_display(display_));
}

void WindowDamage::collect() {
  Display* x = as_display(display_);
  if (!x) return;
  XSync(x, False);
  while (XPending(x) > 0) {
    XEvent event;
    XNextEvent(x, &event);
    if (event.type != event_base_ + XDamageNotify) continue;
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    const DamageRect rect{notify.area.x, notify.area.y, notify.area.width, notify.area.height};
    if (!any_ || notify.timestamp - last_time_ >= kSameRedrawMs) ++counts_.redraws;
    any_ = true;
    last_time_ = notify.timestamp;
    ++counts_.rectangles;
    counts_.pixels += std::uint64_t(rect.width) * std::uint64_t(rect.height);
    ++counts_.by_rect[rect];
  }
}

std::string most_redrawn(const DamageCounts& counts, std::size_t count) {
  std::vector<std::pair<DamageRect, std::uint64_t>> rects(counts.by_rect.begin(), counts.by_rect.end());
  std::sort(rects.begin(), rects.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::ostringstream out;
  for (std::size_t i = 0; i < rects.size() && i < count; ++i) {
    const auto& [rect, times] = rects[i];
    out << (i ? ", " : "") << rect.width << "x" << rect.height << "+" << rect.x << "+" << rect.y << " \xC3\x97"
        << times;
  }
  return out.str();
}

}  // namespace qv::bench

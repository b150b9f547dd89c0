// Cold start of the `quorvelin` executable to the page's first paint under
// Xvfb, and resident memory once started; medians of several runs.
//
// Each run is a fresh process of a throw-away user on a private display, bus
// and keyring (as the shell's process tests run it). First paint is the first
// moment the window's pixels are no longer the blank transparent surface;
// memory is the resident set of the application and of its web processes
// three seconds after that.
//
// Usage: app_start_bench [runs]   (default 7)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "user_session.h"
#include "x11_probe.h"
#include "x11_window_trap.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::shell::testing::UserSession;
using qv::shell::testing::WindowTrap;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR *proc = opendir("/proc");
  while (dirent *e = proc ? readdir(proc) : nullptr) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state;
    pid_t ppid;
    fields >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  if (proc) closedir(proc);
  return out;
}

// True once the window shows anything but the blank surface it starts with.
// The application's window may go, or leave the screen, while it is read:
// then it is not painted (yet).
bool painted(Display *display, unsigned long window) {
  WindowTrap trap(display, window);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage *image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  long lit = 0;
  for (int y = 0; y < attributes.height; y += 8) {
    for (int x = 0; x < attributes.width; x += 8) {
      if ((XGetPixel(image, x, y) & 0xffffff) != 0) ++lit;
    }
  }
  XDestroyImage(image);
  return lit > (attributes.width / 8) * (attributes.height / 8) / 2;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  UserSession session;
  setenv("DISPLAY", session.display().c_str(), 1);
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the private display\n");
    return 1;
  }
  std::vector<double> paint_ms, main_mib, total_mib;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    pid_t app = session.spawn({QV_QUORVELIN_EXE});
    bool done = false;
    while (!done && Clock::now() - start < std::chrono::seconds(120)) {
      auto window = qv::shell::testing::find_window("Quorvelin", app);
      done = window.id != 0 && painted(display, window.id);
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done) {
      std::fprintf(stderr, "run %d: no paint within 120 s\n", run + 1);
      UserSession::stop(app);
      continue;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long main_kib = rss_kib(app), all_kib = main_kib;
    for (pid_t child : children_of(app)) all_kib += rss_kib(child);
    UserSession::stop(app);
    paint_ms.push_back(ms);
    main_mib.push_back(main_kib / 1024.0);
    total_mib.push_back(all_kib / 1024.0);
    std::printf("run %d: first paint %.0f ms, resident %.1f MiB (with web processes %.1f MiB)\n", run + 1, ms,
                main_kib / 1024.0, all_kib / 1024.0);
    std::fflush(stdout);
  }
  XCloseDisplay(display);
  std::printf("median of %zu runs: first paint %.0f ms, resident %.1f MiB, with web processes %.1f MiB\n",
              paint_ms.size(), median(paint_ms), median(main_mib), median(total_mib));
  return paint_ms.empty() ? 1 : 0;
}

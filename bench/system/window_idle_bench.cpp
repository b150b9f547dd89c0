// The application's cost while connected and idle with its window open: the
// real window on a virtual display (software painting, no GPU), signed in
// and connected through the real daemon, then left alone for QV_IDLE_SECONDS
// (default 60) with the window shown, and as long again with it hidden. It
// prints the CPU of the application and each of its WebKit processes in each
// state, with the wake-ups a second of each thread that ran, what the page
// reports as its visibility, and saves screenshots of the idle window
// (artifacts/window-road/window-idle-*.png) to compare looks.
//
// Needs root, network namespaces, Xvfb, WebKitWebDriver and xdotool.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon-road/daemon_road_world.h"
#include "netns/netns.h"
#include "app/shell/tests/user_session.h"
#include "support/process_cpu.h"
#include "support/thread_samples.h"
#include "system-road/window_road_world.h"

namespace {

using namespace std::chrono_literals;
using qv::system_road::WindowRoadWorld;

int idle_seconds() {
  const char* text = std::getenv("QV_IDLE_SECONDS");
  const int seconds = text ? std::atoi(text) : 60;
  return seconds > 0 ? seconds : 60;
}

std::string process_name(pid_t pid) {
  std::string name = qv::helper::road::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The application and its processes over `seconds` of doing nothing: CPU per
// process, and the threads that ran or woke with their wake-ups a second.
void measure(pid_t app, int seconds, const std::string& label) {
  std::map<pid_t, double> before;
  std::map<pid_t, std::map<std::string, qc::testing::ThreadSample>> threads_before;
  for (const pid_t pid : qc::testing::process_tree(app)) {
    before[pid] = qc::testing::process_cpu_seconds(pid);
    threads_before[pid] = qc::testing::thread_samples(pid);
  }
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  double total = 0;
  std::ostringstream each;
  for (const pid_t pid : qc::testing::process_tree(app)) {
    const double used = qc::testing::process_cpu_seconds(pid) - (before.count(pid) ? before[pid] : 0.0);
    total += used;
    char line[160];
    std::snprintf(line, sizeof line, "    %-22s %7.2f s\n", (process_name(pid) + " (" + std::to_string(pid) + ")").c_str(),
                  used);
    each << line;
    for (const auto& thread : qc::testing::thread_use(threads_before[pid], qc::testing::thread_samples(pid), wall)) {
      if (thread.cpu_seconds < 0.005 && thread.wakeups_per_second < 0.5) continue;
      std::snprintf(line, sizeof line, "      %-28s %8.1f wake-ups/s %7.3f s\n", thread.name.c_str(),
                    thread.wakeups_per_second, thread.cpu_seconds);
      each << line;
    }
  }
  std::printf("figure: connected and idle, window %s, %.0f s: application with its web processes %.2f s CPU "
              "(%.1f %% of one core)\n%s",
              label.c_str(), wall, total, 100 * total / wall, each.str().c_str());
  std::fflush(stdout);
}

// The application's mapped top-level windows on the session's display.
std::vector<std::string> windows_of(WindowRoadWorld& world, pid_t app, bool only_visible) {
  std::string out;
  qc::testing::run_command("DISPLAY=" + world.user().display() + " xdotool search " +
                               (only_visible ? "--onlyvisible " : "") + "--pid " + std::to_string(app) + " 2>/dev/null",
                           &out);
  std::istringstream ids(out);
  std::vector<std::string> windows;
  for (std::string id; ids >> id;) windows.push_back(id);
  return windows;
}

void xdotool(WindowRoadWorld& world, const std::string& command, const std::vector<std::string>& windows) {
  for (const auto& window : windows) {
    qc::testing::run_command("DISPLAY=" + world.user().display() + " xdotool " + command + " " + window);
  }
}

std::string visibility(WindowRoadWorld& world) {
  const auto state = world.page().execute("return document.visibilityState");
  return state.is_string() ? state.get<std::string>() : state.dump();
}

int run() {
  if (auto reason = WindowRoadWorld::skip_reason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  if (::access("/usr/bin/xdotool", X_OK) != 0) {
    std::cerr << "skipped: xdotool is missing (it hides the window)\n";
    return 0;
  }
  std::printf("window idle bench: %u cores, load average %s\n", std::thread::hardware_concurrency(),
              qv::helper::road::read_file("/proc/loadavg").substr(0, 14).c_str());
  WindowRoadWorld world;
  world.start_daemon();
  world.start_app();
  auto& page = world.page();
  world.sign_in("user@example.com");
  page.click_on("#vpn-toggle-btn");
  if (!page.wait_until([&] { return world.phase() == "connected"; }, 180s)) {
    std::cerr << "never connected\n";
    return 1;
  }
  // The button's entry animations and the first polls settle.
  std::this_thread::sleep_for(5s);
  std::printf("the page shows: [%s] %s\nscreenshot: %s\n", page.text_of("#header-status-pill").c_str(),
              page.text_of("#vpn-status-message").c_str(), world.screenshot("window-idle-visible").c_str());
  const int seconds = idle_seconds();
  const pid_t app = world.app_pid();
  measure(app, seconds, "shown (document " + visibility(world) + ")");

  // Hidden as a window manager hides a minimised window: unmapped.
  const auto windows = windows_of(world, app, true);
  xdotool(world, "windowunmap", windows);
  page.wait_until([&] { return visibility(world) == "hidden"; }, 10s);
  measure(app, seconds, "hidden (" + std::to_string(windows.size()) + " window(s) unmapped, document " +
                            visibility(world) + ")");

  xdotool(world, "windowmap", windows);
  page.wait_until([&] { return visibility(world) == "visible"; }, 10s);
  std::this_thread::sleep_for(2s);
  std::printf("shown again: document %s, the page shows [%s]; screenshot: %s\n", visibility(world).c_str(),
              page.text_of("#header-status-pill").c_str(), world.screenshot("window-idle-shown-again").c_str());

  page.click_on("#vpn-toggle-btn");
  page.wait_until([&] { return world.phase() == "off"; }, 180s);
  world.quit_app();
  world.stop_daemon();
  std::printf("load average at the end: %s\n", qv::helper::road::read_file("/proc/loadavg").substr(0, 14).c_str());
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "window idle bench: " << e.what() << "\n";
    return 1;
  }
}

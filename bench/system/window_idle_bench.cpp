// The application's cost while connected and idle with its window open: the
// real window on a virtual display (software painting, no GPU), signed in
// and connected through the real daemon, then left alone for QV_IDLE_SECONDS
// (default 60) with the window shown, and as long again with it hidden. It
// prints the CPU of the application with every process it started, and each
// of them, in each state, with the wake-ups a second of each thread that ran,
// the X server's CPU beside it, what the page reports as its visibility, and
// saves screenshots of the idle window (artifacts/window-road/window-idle-*.png)
// to compare looks.
//
// The whole tree counts: every process below the application, also one that
// a double fork handed to a reaper (this bench is one, so none leaves for
// init), and every process of the application's session, sampled twice a
// second, so a process that starts or ends during the minute counts too.
//
// QV_IDLE_APP=<path> measures that copy of the test build (quorvelin-automation)
// instead of the one built beside it.
//
// Needs root, network namespaces, Xvfb, WebKitWebDriver and xdotool.
#include <sys/prctl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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

// A process by its id and start time (an id the kernel hands out again is another process).
struct ProcessKey {
  pid_t pid;
  std::string started;
  bool operator<(const ProcessKey& other) const { return std::tie(pid, started) < std::tie(other.pid, other.started); }
};

// Fields of /proc/<pid>/stat after the command name, from field 3 on.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = qv::helper::road::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 2));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The application's processes now: its tree, and every process of its session.
std::set<ProcessKey> processes_of(pid_t app) {
  std::set<pid_t> pids;
  for (const pid_t pid : qc::testing::process_tree(app)) pids.insert(pid);
  const auto app_fields = stat_fields(app);
  const std::string session = app_fields.size() > 3 ? app_fields[3] : "";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto fields = stat_fields(pid);
    if (!session.empty() && fields.size() > 3 && fields[3] == session) pids.insert(pid);
  }
  std::set<ProcessKey> keys;
  for (const pid_t pid : pids) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 19) keys.insert({pid, fields[19]});
  }
  return keys;
}

// The CPU seconds of `key`, or nothing when that process is gone.
std::optional<double> cpu_of(const ProcessKey& key) {
  const auto fields = stat_fields(key.pid);
  if (fields.size() <= 19 || fields[19] != key.started) return std::nullopt;
  return qc::testing::process_cpu_seconds(key.pid);
}

// The user's X server: what draws the window it is sent (outside the application).
std::vector<pid_t> x_servers_of(uid_t uid) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat owner{};
    if (::stat(entry.path().c_str(), &owner) != 0 || owner.st_uid != uid) continue;
    if (process_name(std::stoi(name)) == "Xvfb") found.push_back(std::stoi(name));
  }
  return found;
}

// The application and its processes over `seconds` of doing nothing: CPU per
// process, and the threads that ran or woke with their wake-ups a second.
void measure(pid_t app, uid_t user, int seconds, const std::string& label) {
  struct Seen {
    std::string name;
    double first = 0, last = 0;
    std::map<std::string, qc::testing::ThreadSample> threads_first, threads_last;
  };
  std::map<ProcessKey, Seen> seen;
  const auto sample = [&](bool at_start) {
    for (const auto& key : processes_of(app)) {
      const auto cpu = cpu_of(key);
      if (!cpu) continue;
      auto [entry, fresh] = seen.try_emplace(key);
      Seen& process = entry->second;
      if (fresh) {
        process.name = process_name(key.pid);
        // A process that starts during the window counts from its start.
        process.first = at_start ? *cpu : 0;
        if (at_start) process.threads_first = qc::testing::thread_samples(key.pid);
      }
      process.last = *cpu;
      process.threads_last = qc::testing::thread_samples(key.pid);
    }
  };
  const auto x_servers = x_servers_of(user);
  double x_before = 0;
  for (const pid_t pid : x_servers) x_before += qc::testing::process_cpu_seconds(pid);
  const auto from = std::chrono::steady_clock::now();
  const auto until = from + std::chrono::seconds(seconds);
  sample(true);
  while (std::chrono::steady_clock::now() < until) {
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(500ms, left));
    sample(false);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  double x_used = -x_before;
  for (const pid_t pid : x_servers) x_used += qc::testing::process_cpu_seconds(pid);
  double total = 0;
  std::ostringstream each;
  for (const auto& [key, process] : seen) {
    const double used = process.last - process.first;
    total += used;
    char line[160];
    std::snprintf(line, sizeof line, "    %-22s %7.2f s\n", (process.name + " (" + std::to_string(key.pid) + ")").c_str(),
                  used);
    each << line;
    for (const auto& thread : qc::testing::thread_use(process.threads_first, process.threads_last, wall)) {
      if (thread.cpu_seconds < 0.005 && thread.wakeups_per_second < 0.5) continue;
      std::snprintf(line, sizeof line, "      %-28s %8.1f wake-ups/s %7.3f s\n", thread.name.c_str(),
                    thread.wakeups_per_second, thread.cpu_seconds);
      each << line;
    }
  }
  std::printf("figure: connected and idle, window %s, %.0f s: application with its web processes %.2f s CPU "
              "(%.1f %% of one core), %zu processes\n%s"
              "    beside it, the X server drawing the window: %.2f s\n",
              label.c_str(), wall, total, 100 * total / wall, seen.size(), each.str().c_str(), x_used);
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
  // Processes the application's own children hand away by a double fork come
  // here, not to init, so they stay in the tree that is counted.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::printf("window idle bench: %u cores, load average %s\n", std::thread::hardware_concurrency(),
              qv::helper::road::read_file("/proc/loadavg").substr(0, 14).c_str());
  WindowRoadWorld world;
  // Another copy of the test build, to compare two builds side by side.
  if (const char* other = std::getenv("QV_IDLE_APP")) world.set_app_path(other);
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
  const uid_t user = world.user().uid();
  measure(app, user, seconds, "shown (document " + visibility(world) + ")");

  // Hidden as a window manager hides a minimised window: unmapped.
  const auto windows = windows_of(world, app, true);
  xdotool(world, "windowunmap", windows);
  page.wait_until([&] { return visibility(world) == "hidden"; }, 10s);
  measure(app, user, seconds, "hidden (" + std::to_string(windows.size()) + " window(s) unmapped, document " +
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

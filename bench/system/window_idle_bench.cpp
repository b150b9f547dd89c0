// The application's cost while connected and idle with its window open: the
// real window on a virtual display (software painting, no GPU), signed in
// and connected through the real daemon, then left alone for QV_IDLE_SECONDS
// (default 60) with the window shown, and as long again with it hidden. It
// prints the CPU of the application with every process it started, and each
// of them, in each state, with each thread's sleeps and preemptions a second,
// the X server's CPU beside it, what the page reports as its visibility, and
// saves screenshots of the idle window (artifacts/window-road/window-idle-*.png)
// to compare looks.
//
// CPU seconds follow the machine's load; beside them it prints counts that do
// not: how often the X server redrew the window and how many pixels (the X
// Damage extension), the threads' sleeps (each a wake-up), the processes' page
// faults, and how many attributes and texts of the page changed. A last line
// "summary <state>:" holds them per minute for bench/system/window_idle_compare.sh.
//
// The whole tree counts: every process below the application, also one that
// a double fork handed to a reaper (this bench is one, so none leaves for
// init), and every process of the application's session, sampled twice a
// second, so a process that starts or ends during the minute counts too.
//
// QV_IDLE_APP=<absolute path> measures that copy of the test build
// (quorvelin-automation) instead of the one built beside it; the shipped
// `quorvelin` is refused, as its window takes no WebDriver session. QV_IDLE_TRIAL=<script> runs the script in
// the page before the shown minute (a trial: what would it cost without ...?)
// and prints what the script returns (a trial that measures something itself).
// QV_IDLE_WITHOUT_DRIVER=1 ends the WebDriver session before the shown minute,
// as a user's application has none, and skips the hidden one.
//
// Needs root, network namespaces, Xvfb, WebKitWebDriver and xdotool.
#include <sys/prctl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "window_damage.h"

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

// The CPU seconds and minor page faults of `key`, or nothing when that process is gone.
struct ProcessUse {
  double cpu = 0;
  double faults = 0;
};
std::optional<ProcessUse> use_of(const ProcessKey& key) {
  const auto fields = stat_fields(key.pid);
  if (fields.size() <= 19 || fields[19] != key.started) return std::nullopt;
  return ProcessUse{qc::testing::process_cpu_seconds(key.pid), std::stod(fields[7])};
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

// Counts in the page what changes on its own: attributes, texts, added and
// removed elements, from now on (window.__qvIdleChanges).
constexpr const char* kWatchChanges = R"(
  const changes = (window.__qvIdleChanges = { attributes: 0, texts: 0, nodes: 0, names: {} });
  window.__qvIdleObserver?.disconnect();
  window.__qvIdleObserver = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "attributes") {
        changes.attributes++;
        changes.names[record.attributeName] = (changes.names[record.attributeName] ?? 0) + 1;
      }
      else if (record.type === "characterData") changes.texts++;
      else changes.nodes += record.addedNodes.length + record.removedNodes.length;
    }
  });
  window.__qvIdleObserver.observe(document, { subtree: true, attributes: true, characterData: true, childList: true });
)";

struct Measured {
  double seconds = 0, cpu = 0, x_cpu = 0, faults = 0;
  double app_sleeps = 0, web_sleeps = 0, vblank_sleeps = 0;  // of the main threads, and the refresh timer
  qv::bench::DamageCounts damage;
  std::string damage_error;
  std::optional<nlohmann::json> page_changes;
};

// The application and its processes over `seconds` of doing nothing: CPU and
// page faults per process, the threads that ran or woke with their sleeps and
// preemptions a second, what the X server redrew of `windows` and, with a page
// to ask, what changed in it.
Measured measure(WindowRoadWorld& world, pid_t app, int seconds, const std::string& label,
                 const std::vector<std::string>& windows, qv::system_road::WebDriver* page) {
  struct Seen {
    std::string name;
    ProcessUse first, last;
    std::map<std::string, qc::testing::ThreadSample> threads_first, threads_last;
  };
  std::map<ProcessKey, Seen> seen;
  const auto sample = [&](bool at_start) {
    for (const auto& key : processes_of(app)) {
      const auto use = use_of(key);
      if (!use) continue;
      auto [entry, fresh] = seen.try_emplace(key);
      Seen& process = entry->second;
      if (fresh) {
        process.name = process_name(key.pid);
        // A process that starts during the window counts from its start.
        if (at_start) process.first = *use;
        if (at_start) process.threads_first = qc::testing::thread_samples(key.pid);
      }
      process.last = *use;
      process.threads_last = qc::testing::thread_samples(key.pid);
    }
  };
  const auto x_servers = x_servers_of(world.user().uid());
  double x_before = 0;
  for (const pid_t pid : x_servers) x_before += qc::testing::process_cpu_seconds(pid);
  qv::bench::WindowDamage damage(world.user().display(), windows);
  if (page) page->execute(kWatchChanges);
  const auto from = std::chrono::steady_clock::now();
  const auto until = from + std::chrono::seconds(seconds);
  damage.collect();
  damage.reset();
  sample(true);
  while (std::chrono::steady_clock::now() < until) {
    const auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(500ms, left));
    sample(false);
    damage.collect();
  }
  Measured out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  if (page) out.page_changes = page->execute("return window.__qvIdleChanges");
  out.x_cpu = -x_before;
  for (const pid_t pid : x_servers) out.x_cpu += qc::testing::process_cpu_seconds(pid);
  out.damage = damage.counts();
  out.damage_error = damage.error();
  std::ostringstream each;
  for (const auto& [key, process] : seen) {
    const double used = process.last.cpu - process.first.cpu;
    const double faults = process.last.faults - process.first.faults;
    out.cpu += used;
    out.faults += faults;
    char line[200];
    std::snprintf(line, sizeof line, "    %-22s %7.2f s %9.0f page faults\n",
                  (process.name + " (" + std::to_string(key.pid) + ")").c_str(), used, faults);
    each << line;
    for (const auto& thread : qc::testing::thread_use(process.threads_first, process.threads_last, out.seconds)) {
      if (thread.cpu_seconds < 0.005 && thread.wakeups_per_second < 0.5) continue;
      std::snprintf(line, sizeof line, "      %-28s %6.1f sleeps/s %6.1f preempted/s %7.3f s\n", thread.name.c_str(),
                    thread.sleeps_per_second, thread.wakeups_per_second - thread.sleeps_per_second,
                    thread.cpu_seconds);
      each << line;
      // The main threads are named as their process; the refresh timer of the window's display is WebKit's own.
      const bool main_thread = thread.name == process.name + " (" + std::to_string(key.pid) + ")";
      if (main_thread && key.pid == app) out.app_sleeps += thread.sleeps_per_second;
      if (main_thread && process.name == "WebKitWebProces") out.web_sleeps += thread.sleeps_per_second;
      if (thread.name.rfind("VBlankMonitor", 0) == 0) out.vblank_sleeps += thread.sleeps_per_second;
    }
  }
  const double per_minute = 60 / out.seconds;
  std::printf("figure: connected and idle, window %s, %.0f s: application with its web processes %.2f s CPU "
              "(%.1f %% of one core), %zu processes\n%s"
              "    beside it, the X server drawing the window: %.2f s\n",
              label.c_str(), out.seconds, out.cpu, 100 * out.cpu / out.seconds, seen.size(), each.str().c_str(),
              out.x_cpu);
  if (out.damage_error.empty()) {
    std::printf("    the X server redrew the window %.0f times a minute, %.2f million pixels a minute; most redrawn: %s\n",
                double(out.damage.redraws) * per_minute, double(out.damage.pixels) * per_minute / 1e6,
                qv::bench::most_redrawn(out.damage, 6).c_str());
  } else {
    std::printf("    redraws not counted: %s\n", out.damage_error.c_str());
  }
  if (out.page_changes && out.page_changes->is_object()) {
    std::string names;
    const nlohmann::json by_name = out.page_changes->value("names", nlohmann::json::object());
    for (const auto& [name, times] : by_name.items()) {
      names += (names.empty() ? "" : ", ") + name + " " + std::to_string(std::lround(times.get<double>() * per_minute));
    }
    std::printf("    changes in the page a minute: %.0f attributes (%s), %.0f texts, %.0f elements added or removed\n",
                out.page_changes->value("attributes", 0.0) * per_minute, names.c_str(),
                out.page_changes->value("texts", 0.0) * per_minute, out.page_changes->value("nodes", 0.0) * per_minute);
  }
  std::fflush(stdout);
  return out;
}

// One line per state for scripts: everything per minute.
void print_summary(const std::string& state, const Measured& m) {
  const double per_minute = 60 / m.seconds;
  std::printf("summary %s: cpu_s=%.2f x_cpu_s=%.2f redraws=%.0f mpixels=%.2f app_main_sleeps=%.0f "
              "web_main_sleeps=%.0f vblank_sleeps=%.0f page_faults=%.0f\n",
              state.c_str(), m.cpu * per_minute, m.x_cpu * per_minute, double(m.damage.redraws) * per_minute,
              double(m.damage.pixels) * per_minute / 1e6, m.app_sleeps * 60, m.web_sleeps * 60, m.vblank_sleeps * 60,
              m.faults * per_minute);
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

// Only the test build lets WebDriver drive its window: the shipped `quorvelin`
// neither allows automation nor reads test settings, so WebKitWebDriver's
// session request would wait until it times out. Why `path` cannot be measured,
// or nothing.
std::optional<std::string> not_a_test_build(const std::string& path) {
  if (path.empty() || path[0] != '/') return "QV_IDLE_APP must be an absolute path: " + path;
  if (::access(path.c_str(), X_OK) != 0) return "QV_IDLE_APP is not an executable: " + path;
  const std::string binary = qv::helper::road::read_file(path);
  if (binary.find("webkit_web_context_set_automation_allowed") == std::string::npos) {
    return "QV_IDLE_APP is not the test build (quorvelin-automation), whose window allows WebDriver: " + path;
  }
  return std::nullopt;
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
  const char* other_app = std::getenv("QV_IDLE_APP");
  if (other_app) {
    if (auto reason = not_a_test_build(other_app)) {
      std::cerr << "window idle bench: " << *reason << "\n";
      return 2;
    }
  }
  // Each line as it is printed, also into a file: a profiler attached once
  // "the page shows" appears gets the shown minute, not the hidden one.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Processes the application's own children hand away by a double fork come
  // here, not to init, so they stay in the tree that is counted.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::printf("window idle bench: %u cores, load average %s\n", std::thread::hardware_concurrency(),
              qv::helper::road::read_file("/proc/loadavg").substr(0, 14).c_str());
  WindowRoadWorld world;
  // Another copy of the test build, to compare two builds side by side.
  if (other_app) world.set_app_path(other_app);
  const bool without_driver = std::getenv("QV_IDLE_WITHOUT_DRIVER") != nullptr;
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
  if (const char* trial = std::getenv("QV_IDLE_TRIAL")) {
    std::printf("trial, run in the page: %s\n", trial);
    const auto returned = page.execute(trial);
    if (!returned.is_null()) std::printf("trial returned: %s\n", returned.dump().c_str());
    std::this_thread::sleep_for(2s);
  }
  const int seconds = idle_seconds();
  const pid_t app = world.app_pid();
  const auto windows = windows_of(world, app, true);
  if (without_driver) {
    world.close_driver();
    const auto shown = measure(world, app, seconds, "shown, no WebDriver session", windows, nullptr);
    print_summary("shown", shown);
    world.quit_app();
    world.stop_daemon();
    std::printf("load average at the end: %s\n", qv::helper::road::read_file("/proc/loadavg").substr(0, 14).c_str());
    return 0;
  }
  const auto shown = measure(world, app, seconds, "shown (document " + visibility(world) + ")", windows, &page);

  // Hidden as a window manager hides a minimised window: unmapped.
  xdotool(world, "windowunmap", windows);
  page.wait_until([&] { return visibility(world) == "hidden"; }, 10s);
  const auto hidden = measure(world, app, seconds,
                              "hidden (" + std::to_string(windows.size()) + " window(s) unmapped, document " +
                                  visibility(world) + ")",
                              windows, &page);
  print_summary("shown", shown);
  print_summary("hidden", hidden);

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

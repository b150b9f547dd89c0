// Time per key: the sign-in panel of the real window against a plain page
// (one input, one button, no framework) in the same web view, side by side
// in one run under the same fixed CPU load.
//
// The window is the test build on a virtual display (software painting, no
// GPU), signed out, the sign-in panel open and its e-mail field focused. The
// X server's keyboard types a burst of keys with no pause (xdotool); WebKit
// hands the page each key once it has taken the one before, so the gaps
// between the keydown events the page receives are the web process's time for
// one key. The plain page is written into the same view (document.open), then
// the window's page loaded again, round after round. It prints, per round and
// as medians over the rounds: the median and 90th percentile gap between keys
// and the CPU time of the application with its WebKit processes per key.
//
// QV_TYPING_ROUNDS (default 3), QV_TYPING_KEYS (default 40), QV_TYPING_LOAD
// (busy loops a core, default 1). Needs root, network namespaces, Xvfb,
// WebKitWebDriver and xdotool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns/netns.h"
#include "support/cpu_load.h"
#include "support/process_cpu.h"
#include "system-road/window_road_world.h"
#include "user_session.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qv::system_road::WindowRoadWorld;

int setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

struct Figures {
  double median_ms = 0, p90_ms = 0, cpu_ms_per_key = 0;
  int keys = 0;
};

class Bench {
 public:
  explicit Bench(WindowRoadWorld& world) : world_(world) {}

  std::string xdotool(const std::string& arguments) {
    std::string out;
    qc::testing::run_command("DISPLAY=" + world_.user().display() + " xdotool " + arguments + " 2>/dev/null", &out);
    return out;
  }

  std::string main_window() {
    std::istringstream ids(xdotool("search --onlyvisible --pid " + std::to_string(world_.app_pid())));
    for (std::string id; ids >> id;) {
      if (xdotool("getwindowgeometry " + id).find("Geometry: 420x792") != std::string::npos) return id;
    }
    throw std::runtime_error("the main window is not on the screen");
  }

  // The window's own page, loaded afresh, with the sign-in panel open.
  void open_sign_in() {
    world_.page().execute("location.reload(); return 1");
    std::this_thread::sleep_for(1s);
    world_.page().wait_for("#vpn-toggle-btn");
    world_.page().click_on("#vpn-toggle-btn");
    world_.page().wait_for("#auth-email");
    std::this_thread::sleep_for(1s);  // the panel's entrance has ended
    world_.page().execute("document.querySelector('#auth-email').focus(); return 1");
  }

  // The plain page, written into the same view and document.
  void open_plain_page() {
    world_.page().execute(
        "document.open(); document.write('<!doctype html><html><body><input id=\"auth-email\" type=\"email\">"
        "<button type=\"button\">Send code</button></body></html>'); document.close();"
        " document.querySelector('#auth-email').focus(); return 1");
  }

  // Types a burst into the focused field: the gaps between the keys the page took.
  Figures type_burst(int keys) {
    world_.page().execute("window.__keyTimes = [];"
                          " window.addEventListener('keydown', () => window.__keyTimes.push(performance.now()), true);"
                          " return 1");
    const std::string window = main_window();
    xdotool("windowfocus " + window);
    std::string text;
    for (int i = 0; i < keys; ++i) text += static_cast<char>('a' + i % 26);
    const double cpu_before = qc::testing::process_tree_cpu_seconds(world_.app_pid());
    xdotool("type --delay 1 " + text);
    world_.page().wait_until(
        [&] { return world_.page().execute("return window.__keyTimes.length").get<int>() >= keys; }, 120s);
    const double cpu = qc::testing::process_tree_cpu_seconds(world_.app_pid()) - cpu_before;
    const json times = world_.page().execute("return window.__keyTimes");
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i].get<double>() - times[i - 1].get<double>());
    std::sort(gaps.begin(), gaps.end());
    Figures f;
    f.keys = static_cast<int>(times.size());
    if (!gaps.empty()) {
      f.median_ms = gaps[gaps.size() / 2];
      f.p90_ms = gaps[std::min(gaps.size() - 1, gaps.size() * 9 / 10)];
    }
    f.cpu_ms_per_key = f.keys > 0 ? cpu * 1000 / f.keys : 0;
    return f;
  }

 private:
  WindowRoadWorld& world_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print(const char* what, int round, const Figures& f) {
  std::printf("round %d %-12s keys %3d  gap median %6.1f ms  p90 %6.1f ms  cpu %6.1f ms/key\n", round, what, f.keys,
              f.median_ms, f.p90_ms, f.cpu_ms_per_key);
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (const auto reason = WindowRoadWorld::skip_reason()) {
    std::cerr << "typing_bench: cannot run here: " << *reason << "\n";
    return 77;
  }
  const int rounds = setting("QV_TYPING_ROUNDS", 3);
  const int keys = setting("QV_TYPING_KEYS", 40);
  const int per_core = setting("QV_TYPING_LOAD", 1);

  WindowRoadWorld world;
  world.app_environment() = {"LANG=en_US.UTF-8"};
  world.start_daemon();
  world.start_app();
  Bench bench(world);

  qc::testing::CpuLoad load(per_core);
  std::printf("typing_bench: %d rounds of %d keys, %zu busy loops on %u cores\n", rounds, keys, load.threads(),
              std::thread::hardware_concurrency());
  std::vector<double> window_gaps, plain_gaps, window_cpu, plain_cpu;
  for (int round = 1; round <= rounds; ++round) {
    bench.open_sign_in();
    const Figures window = bench.type_burst(keys);
    print("sign-in", round, window);
    bench.open_plain_page();
    const Figures plain = bench.type_burst(keys);
    print("plain page", round, plain);
    window_gaps.push_back(window.median_ms);
    plain_gaps.push_back(plain.median_ms);
    window_cpu.push_back(window.cpu_ms_per_key);
    plain_cpu.push_back(plain.cpu_ms_per_key);
  }
  std::printf("summary: sign-in panel %.1f ms a key (cpu %.1f ms), plain page %.1f ms a key (cpu %.1f ms)\n",
              median(window_gaps), median(window_cpu), median(plain_gaps), median(plain_cpu));
  return 0;
}

// The demonstration `scripts/demo.sh` runs, through the real window: the test
// service, the REALITY and Hysteria 2 test servers in a namespace standing for
// the internet, the real daemon, and the application on a virtual display as a
// throw-away user. It signs in through the page, connects, fetches a page
// through the tunnel with the user's curl, prints the status the page shows
// and the screenshot's path, disconnects and quits; nothing is left running.
// Exit status 0 when every step worked, 77 when the machine lacks something.
//
// With "--hold SECONDS" (the system benchmark) it also prints the time from
// the click on the connect button to the page showing "connected", and the
// CPU the application (with its web processes), the daemon and the engine
// inside it use together while connected and idle for SECONDS, the page
// polling the status every second.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon-road/daemon_road_world.h"
#include "support/process_cpu.h"
#include "system-road/window_road_world.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qv::system_road::WindowRoadWorld;

constexpr int kSkip = 77;

bool step(bool ok, const std::string& what, const std::string& detail = "") {
  std::cout << (ok ? "  ok    " : "  FAIL  ") << what;
  if (!detail.empty()) std::cout << "  " << detail;
  std::cout << std::endl;
  return ok;
}

int run(int hold_seconds) {
  if (auto reason = WindowRoadWorld::skip_reason()) {
    std::cerr << "window demo: this machine cannot run it: " << *reason << "\n";
    return kSkip;
  }
  WindowRoadWorld world;
  std::cout << "window demo: test service, REALITY and Hysteria 2 servers up; starting the daemon" << std::endl;
  world.start_daemon();
  std::cout << "window demo: starting the application on a virtual display" << std::endl;
  world.start_app();
  auto& page = world.page();
  bool good = true;

  world.sign_in("user@example.com");
  good &= step(true, "signed in through the page with an e-mail code");

  // Click to connected, timed inside the page; the benchmark connects five
  // times (disconnecting between) and stays connected after the last.
  std::vector<double> click_to_connected_ms;
  bool connected = false;
  for (int round = 0; round < (hold_seconds > 0 ? 5 : 1); ++round) {
    if (round > 0) {
      world.click_toggle();
      if (!page.wait_until([&] { return world.phase() == "off"; }, 180s)) break;
    }
    page.execute(
        "window.qvConnectedAt = 0; window.qvClickAt = 0;"
        "const button = document.querySelector('#vpn-toggle-btn');"
        "new MutationObserver((records, observer) => { if (button.dataset.phase === 'connected') {"
        " window.qvConnectedAt = performance.now(); observer.disconnect(); } }).observe(button, {attributes: true});"
        "button.addEventListener('click', () => { window.qvClickAt = performance.now(); }, {capture: true, once: true});");
    world.click_toggle();
    connected = page.wait_until([&] { return world.phase() == "connected"; }, 180s);
    if (!connected) break;
    json timing = page.execute("return [window.qvClickAt || 0, window.qvConnectedAt || 0];");
    click_to_connected_ms.push_back(timing[1].get<double>() - timing[0].get<double>());
  }
  good &= step(connected, "connected");

  if (connected) {
    // The first figures the page shows once the fetches' bytes have come
    // through (it polls once a second; the figure is the rate since the last poll).
    page.execute(
        "window.qvTraffic = {};"
        "for (const [card, key] of [['#stats-download-card', 'down'], ['#stats-upload-card', 'up']]) {"
        " const figure = () => document.querySelector(card + ' p.font-mono')?.innerText || '';"
        " const take = () => { const text = figure(); if (!window.qvTraffic[key] && text && text !== '0 B/s')"
        " window.qvTraffic[key] = text; };"
        " new MutationObserver(take).observe(document.querySelector(card), {subtree: true, childList: true,"
        " characterData: true}); }"
        "return 1");
    auto body = world.user_fetch("a.test");
    good &= step(body == std::optional<std::string>("sink"), "a page fetched through the tunnel by the user's curl",
                 body ? "\"" + *body + "\"" : "(no answer)");
    auto trace = world.user_fetch("trace.test", "/cdn-cgi/trace");
    const auto loc = trace ? trace->find("loc=") : std::string::npos;
    good &= step(loc != std::string::npos, "the exit country behind the tunnel",
                 loc != std::string::npos ? trace->substr(loc, 6) : "(no answer)");
    json traffic;
    const bool traffic_shown = page.wait_until([&] {
      traffic = page.execute("return window.qvTraffic");
      return traffic.is_object() && traffic.contains("down") && traffic.contains("up");
    }, 60s);
    const auto shown = [&](const char* key) {
      return traffic.is_object() && traffic.contains(key) ? traffic[key].get<std::string>() : std::string("0 B/s");
    };
    std::cout << "window demo: the page shows: [" << page.text_of("#header-status-pill") << "] "
              << page.text_of("#vpn-status-message") << " | " << page.text_of("#smart-connection-card") << " | download "
              << shown("down") << ", upload " << shown("up")
              << (traffic_shown ? "" : " (no traffic figure within 60 s)") << std::endl;
    std::cout << "window demo: screenshot: " << world.screenshot("demo-connected") << std::endl;

    if (hold_seconds > 0) {
      using qc::testing::process_cpu_seconds;
      using qc::testing::process_tree_cpu_seconds;
      const double app_before = process_tree_cpu_seconds(world.app_pid());
      const double ui_before = process_cpu_seconds(world.app_pid());
      const double daemon_before = process_tree_cpu_seconds(world.daemon_pid());
      const auto from = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      const double app = process_tree_cpu_seconds(world.app_pid()) - app_before;
      const double ui = process_cpu_seconds(world.app_pid()) - ui_before;
      const double daemon = process_tree_cpu_seconds(world.daemon_pid()) - daemon_before;
      good &= step(world.phase() == "connected", "still connected after the idle time");
      std::sort(click_to_connected_ms.begin(), click_to_connected_ms.end());
      std::printf("figure: click to connected shown by the page: min %.0f ms, median %.0f ms, max %.0f ms (%zu clicks)\n",
                  click_to_connected_ms.front(), click_to_connected_ms[click_to_connected_ms.size() / 2],
                  click_to_connected_ms.back(), click_to_connected_ms.size());
      std::printf("figure: connected and idle, the page polling every second, over %.0f s: application (with its web "
                  "processes) %.2f s CPU (its own process %.2f s), daemon and engine %.2f s, together %.2f s "
                  "(%.2f %% of one core)\n",
                  wall, app, ui, daemon, app + daemon, 100.0 * (app + daemon) / wall);
      std::fflush(stdout);
    }

    world.click_toggle();  // a click while the connect still settles is ignored by the page
    good &= step(page.wait_until([&] { return world.phase() == "off"; }, 180s), "disconnected");
    json status = world.invoke("vpn_status");
    good &= step(status["data"].value("networkClean", false), "the page's status: network clean",
                 status["data"].dump());
  }
  good &= step(world.quit_app() == std::optional<int>(0), "the application quit");
  good &= step(world.stop_daemon() == std::optional<int>(0), "the daemon stopped");
  std::string difference;
  good &= step(world.network_as_before(&difference), "addresses, routes and DNS as before", difference);
  return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int hold_seconds = 0;
  if (argc == 3 && std::string(argv[1]) == "--hold") hold_seconds = std::atoi(argv[2]);
  try {
    return run(hold_seconds);
  } catch (const std::exception& e) {
    std::cerr << "window demo: " << e.what() << "\n";
    return 1;
  }
}

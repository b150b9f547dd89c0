// The tunnel half of the demonstration `scripts/demo.sh` runs: the REALITY and
// Hysteria 2 test servers in a namespace standing for the internet, the real
// helper daemon in a namespace standing for this machine, and a user's client
// (uid 1000, through the application's helper client library) that connects,
// fetches a page through the tunnel, reads the status, switches to the whole
// traffic, disconnects, and checks the network is as it was. Everything it
// starts goes when it ends. Exit status 0 when every step worked, 77 when
// the machine cannot make network namespaces.
//
// With "--hold SECONDS" (the system benchmark) it also prints the time from
// the connect request to its connected reply, and stays connected and idle
// for SECONDS while asking for the status once a second, as the page does,
// then prints the CPU time the daemon (with the engine inside it) used.
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "daemon-road/daemon_road_world.h"
#include "helper/service/tests/daemon_process.h"
#include "netns/netns.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::helper::road::DaemonRoadWorld;
using qv::helper::testing::Child;
using qv::helper::testing::ChildOptions;
using qv::helper::testing::ScratchDir;

// The exit status when the machine cannot make network namespaces (a skip).
constexpr int kNoNamespaces = 77;

const std::string kResolvConfBefore = "# the demonstration machine's own resolver\nnameserver 192.0.2.53\n";

using qv::helper::road::nameserver_of;
using qv::helper::road::read_file;

json call(Child& client, const json& request) {
  std::string line = client.ask("call " + request.dump(), 150s);
  if (line.rfind("reply ", 0) != 0) return json{{"ok", false}, {"client", line}};
  return json::parse(line.substr(6), nullptr, false);
}

// User plus system CPU seconds of a process so far (0 when unreadable).
double cpu_seconds(pid_t pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool step(bool ok, const std::string& what, const json& detail = nullptr) {
  std::cout << (ok ? "  ok    " : "  FAIL  ") << what;
  if (!detail.is_null()) std::cout << "  " << detail.dump();
  std::cout << std::endl;
  return ok;
}

int run(int hold_seconds) {
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "tunnel demo: network namespaces are not available here: " << *reason << "\n";
    return kNoNamespaces;
  }
  ScratchDir dir;
  DaemonRoadWorld world;
  const std::string app = dir.install_executable(QV_PROBE_CLIENT, "quorvelin");
  dir.write("resolv.conf", kResolvConfBefore);
  ::mkdir(dir.file("run").c_str(), 0755);
  std::filesystem::create_directories(dir.file("state/var/lib"));
  dir.write("helper.conf", "application = " + app + "\nresolv_conf = " + dir.file("resolv.conf") +
                               "\nresolver_bus = unix:path=" + dir.file("no-bus") + "\nruntime_directory = " +
                               dir.file("run") + "\nstate_root = " + dir.file("state") + "\n");
  const std::string socket = dir.file("run/helper.sock");
  // The veth's IPv6 link-local address settles (duplicate detection) a moment
  // after the namespaces are made; the picture to restore is the settled one.
  std::string network_before = world.network_snapshot();
  for (int tries = 0; tries < 120 && network_before.find("tentative") != std::string::npos; ++tries) {
    std::this_thread::sleep_for(500ms);
    network_before = world.network_snapshot();
  }
  std::cout << "tunnel demo: servers up behind " << qv::helper::road::kUpstreamAddress << ", starting the daemon"
            << std::endl;

  Child daemon({"/usr/bin/ip", "netns", "exec", world.client().name(), QV_HELPER_EXECUTABLE, "--config",
                dir.file("helper.conf"), "--socket", socket});
  bool good = step(qv::helper::testing::wait_for_listener(socket), "the daemon listens");
  if (good) {
    std::vector<std::string> argv = qv::helper::testing::as_user(1000);
    argv.insert(argv.end(), {app, socket});
    ChildOptions options;
    options.pipes = true;
    Child client(argv, options);

    json ping = call(client, {{"action", "ping"}});
    good &= step(ping.value("ok", false), "the application's client reaches the daemon", ping);

    const auto asked = std::chrono::steady_clock::now();
    json started = call(client, {{"action", "start"}, {"intent", 1}, {"configuration", world.configuration()}});
    const double connect_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    good &= step(started.value("connected", false), "connect", {{"status", started.value("status", "")}});

    const std::string tunnel_dns = nameserver_of(read_file(dir.file("resolv.conf")));
    auto page = world.http_get("a.test", tunnel_dns);
    good &= step(page == std::optional<std::string>("sink"), "a page fetched through the tunnel",
                 page ? json(*page) : json("(no answer)"));

    json status = call(client, {{"action", "status"}});
    good &= step(status.value("connected", false), "status",
                 {{"status", status.value("status", "")},
                  {"line", status.value("activeCandidateId", "")},
                  {"traffic", status.value("sample", json::object())}});

    if (hold_seconds > 0 && good) {
      const double before = cpu_seconds(daemon.pid());
      const auto from = std::chrono::steady_clock::now();
      for (int second = 0; second < hold_seconds; ++second) {
        std::this_thread::sleep_for(1s);
        good &= call(client, {{"action", "status"}}).value("connected", false);
      }
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      const double used = cpu_seconds(daemon.pid()) - before;
      std::printf("figure: connect request to connected reply: %.1f ms\n", connect_ms);
      std::printf("figure: daemon and engine, connected and idle, status every second: %.2f s CPU in %.0f s (%.2f %% of one core)\n",
                  used, wall, 100.0 * used / wall);
      std::fflush(stdout);
    }

    json mode = call(client, {{"action", "set_route_mode"}, {"intent", 2}, {"mode", "global"}});
    good &= step(mode.value("routeMode", "") == "global", "route mode changed while connected",
                 {{"routeMode", mode.value("routeMode", "")}});

    json stopped = call(client, {{"action", "stop"}, {"intent", 3}});
    good &= step(stopped.value("networkClean", false), "disconnect",
                 {{"status", stopped.value("status", "")}, {"networkClean", stopped.value("networkClean", false)}});
  }
  daemon.signal(SIGTERM);
  good &= step(daemon.wait(120s) == std::optional<int>(0), "the daemon stopped");
  const std::string network_after = world.network_snapshot();
  good &= step(network_after == network_before && read_file(dir.file("resolv.conf")) == kResolvConfBefore,
               "addresses, routes and DNS as before");
  if (network_after != network_before) std::cout << "before:\n" << network_before << "after:\n" << network_after;
  return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int hold_seconds = 0;
  if (argc == 3 && std::string(argv[1]) == "--hold") hold_seconds = std::atoi(argv[2]);
  try {
    return run(hold_seconds);
  } catch (const std::exception& e) {
    std::cerr << "tunnel demo: " << e.what() << "\n";
    return 1;
  }
}

// The tunnel half of the demonstration `scripts/demo.sh` runs: the REALITY and
// Hysteria 2 test servers in a namespace standing for the internet, the real
// helper daemon in a namespace standing for this machine, and a user's client
// (uid 1000, through the application's helper client library) that connects,
// fetches a page through the tunnel, reads the status, switches to the whole
// traffic, disconnects, and checks the network is as it was. Everything it
// starts goes when it ends. Exit status 0 when every step worked.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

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

const std::string kResolvConfBefore = "# the demonstration machine's own resolver\nnameserver 192.0.2.53\n";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string nameserver_of(const std::string& text) {
  std::istringstream lines(text);
  std::string word, value;
  while (lines >> word) {
    if (word == "nameserver" && lines >> value) return value;
  }
  return {};
}

json call(Child& client, const json& request) {
  std::string line = client.ask("call " + request.dump(), 150s);
  if (line.rfind("reply ", 0) != 0) return json{{"ok", false}, {"client", line}};
  return json::parse(line.substr(6), nullptr, false);
}

bool step(bool ok, const std::string& what, const json& detail = nullptr) {
  std::cout << (ok ? "  ok    " : "  FAIL  ") << what;
  if (!detail.is_null()) std::cout << "  " << detail.dump();
  std::cout << std::endl;
  return ok;
}

int run() {
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "tunnel demo: network namespaces are not available here: " << *reason << "\n";
    return 1;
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
  const std::string network_before = world.network_snapshot();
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

    json started = call(client, {{"action", "start"}, {"intent", 1}, {"configuration", world.configuration()}});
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

    json mode = call(client, {{"action", "set_route_mode"}, {"intent", 2}, {"mode", "global"}});
    good &= step(mode.value("routeMode", "") == "global", "route mode changed while connected",
                 {{"routeMode", mode.value("routeMode", "")}});

    json stopped = call(client, {{"action", "stop"}, {"intent", 3}});
    good &= step(stopped.value("networkClean", false), "disconnect",
                 {{"status", stopped.value("status", "")}, {"networkClean", stopped.value("networkClean", false)}});
  }
  daemon.signal(SIGTERM);
  good &= step(daemon.wait(120s) == std::optional<int>(0), "the daemon stopped");
  good &= step(world.network_snapshot() == network_before && read_file(dir.file("resolv.conf")) == kResolvConfBefore,
               "addresses, routes and DNS as before");
  return good ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << "tunnel demo: " << e.what() << "\n";
    return 1;
  }
}

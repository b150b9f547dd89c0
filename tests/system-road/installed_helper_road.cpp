// The installed helper daemon, connected, until the uninstall takes it away.
//
//   quorvelin-installed-helper-road INSTALLED_HELPER
//
// Runs the helper from where the install script put it (INSTALLED_HELPER may
// be a launcher that puts the installed folder at its place first, so the
// helper loads the engine its installer put there) in a namespace standing for
// this machine, with the REALITY and Hysteria 2 test servers behind it; a user's
// client (uid 1000) connects and fetches a page through the tunnel. Then it
// prints "connected <daemon pid> <engine file the daemon mapped>" and waits
// for the line "go" on its input: the install test uninstalls meanwhile (its
// input closed instead, it takes everything down and ends). Afterwards
// the daemon must have ended by itself with status 0 (the uninstall asked it
// to stop) and the namespace must hold the same devices, addresses, routes and
// DNS as before the daemon started. Exit 0 when all held, 1 when not, 77 when
// the machine cannot make network namespaces.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "daemon-road/daemon_road_world.h"
#include "helper/service/tests/daemon_process.h"
#include "netns/netns.h"
#include "daemon-road/road_daemon.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::helper::road::DaemonRoadWorld;
using qv::helper::testing::Child;
using qv::helper::testing::ChildOptions;
using qv::helper::testing::ScratchDir;
using qv::helper::road::call;
using qv::helper::road::road_daemon_argv;
using qv::helper::road::RoadDaemonFiles;
using qv::helper::road::settled_network;
using qv::helper::road::write_road_daemon_files;

constexpr int kNoNamespaces = 77;
const std::string kResolvConfBefore = "# this machine's own resolver\nnameserver 192.0.2.53\n";

bool step(bool ok, const std::string& what) {
  std::cerr << (ok ? "  ok    " : "  FAIL  ") << what << std::endl;
  return ok;
}

// The engine file the process has mapped ("" when none).
std::string mapped_engine(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find("libquorcore.so") != std::string::npos) return line.substr(slash);
  }
  return "";
}

int run(const std::string& helper) {
  if (auto reason = qc::testing::netns_unavailable_reason()) {
    std::cerr << "installed helper road: no network namespaces here: " << *reason << "\n";
    return kNoNamespaces;
  }
  ScratchDir dir;
  DaemonRoadWorld world;
  const RoadDaemonFiles files = write_road_daemon_files(dir, QV_PROBE_CLIENT, kResolvConfBefore);
  auto snapshot = [&world] {
    std::string links;
    world.client().run("ip -o link show | cut -d' ' -f2", &links);
    return links + world.network_snapshot();
  };
  const std::string before = settled_network(snapshot);

  Child daemon(road_daemon_argv(world, helper, files));
  bool good = step(qv::helper::testing::wait_for_listener(files.socket), "the installed daemon listens");
  if (good) {
    std::vector<std::string> argv = qv::helper::testing::as_user(1000);
    argv.insert(argv.end(), {files.app, files.socket});
    ChildOptions options;
    options.pipes = true;
    Child client(argv, options);
    json started = call(client, {{"action", "start"}, {"intent", 1}, {"configuration", world.configuration()}});
    good &= step(started.value("connected", false), "connected through the installed daemon and engine");
    const std::string tunnel_dns = qv::helper::road::nameserver_of(qv::helper::road::read_file(files.resolv_conf));
    auto page = world.http_get("a.test", tunnel_dns);
    good &= step(page == std::optional<std::string>("sink"), "a page fetched through the tunnel");
    good &= step(snapshot() != before, "the tunnel changed the network");
    // The client stays connected (it owns the tunnel) while the uninstall runs.
    std::cout << (good ? "connected " : "failed ") << daemon.pid() << " " << mapped_engine(daemon.pid()) << std::endl;
    std::string go;
    if (!std::getline(std::cin, go) || go != "go") return 1;  // the test gave up: take everything down
    good &= step(daemon.wait(150s) == std::optional<int>(0), "the uninstall stopped the daemon, which ended cleanly");
  } else {
    std::cout << "failed" << std::endl;
  }
  const std::string after = snapshot();
  good &= step(after == before && qv::helper::road::read_file(files.resolv_conf) == kResolvConfBefore,
               "devices, addresses, routes and DNS as before");
  if (after != before) std::cerr << "before:\n" << before << "after:\n" << after;
  return good ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quorvelin-installed-helper-road INSTALLED_HELPER\n";
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "installed helper road: " << e.what() << "\n";
    return 1;
  }
}

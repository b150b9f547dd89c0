// The installed helper daemon, connected, until the uninstall takes it away.
//
//   quorvelin-installed-helper-road INSTALLED_HELPER
//
// Runs the helper from where the install script put it (INSTALLED_HELPER may
// be a launcher that puts the installed folder at its place first, so the
// helper loads the engine its installer put there) in a namespace standing for
// this machine, with the REALITY and Hysteria 2 test servers behind it, started
// on the first request as its socket unit starts it (systemd-socket-activate
// stands in for systemd). A local user made for the road runs the client.
// First a crash: the daemon killed while connected, the client's status polls
// (the application's once a second) start the next daemon, whose start puts
// the resolver back with no orderly stop anywhere. Then the client connects
// again and fetches a page through the tunnel. Then it
// prints "connected <daemon pid> <engine file the daemon mapped>" and waits
// for the line "go" on its input: the install test uninstalls meanwhile (its
// input closed instead, it takes everything down and ends). Afterwards
// the daemon must have ended by itself with status 0 (the uninstall asked it
// to stop) and the namespace must hold the same devices, addresses, routes and
// DNS as before the daemon started. Exit 0 when all held, 1 when not, 77 when
// the machine cannot make network namespaces.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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
using qv::helper::testing::LocalUser;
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

constexpr char kSocketStandIn[] = "/usr/bin/systemd-socket-activate";

// The daemon as its socket unit starts it: the stand-in binds the socket
// (SocketMode=0666) and starts the daemon in its own place on the first
// connection, handing the socket over.
std::unique_ptr<Child> socket_started_daemon(DaemonRoadWorld& world, const std::string& helper,
                                             const RoadDaemonFiles& files, const ScratchDir& dir) {
  std::vector<std::string> argv = {kSocketStandIn, "-l", files.socket};
  for (const std::string& arg : road_daemon_argv(world, helper, files)) argv.push_back(arg);
  argv.back() = dir.file("run/unused.sock");  // the daemon takes the handed-over socket, never binds its own
  std::filesystem::remove(files.socket);
  auto daemon = std::make_unique<Child>(argv);
  if (!qv::helper::testing::wait_for_path(files.socket) || ::chmod(files.socket.c_str(), 0666) != 0) return nullptr;
  return daemon;
}

// The application's status poll until one is answered: the first one after a
// crash fails on the connection the dead daemon held, the next connects anew.
// The answer and how many polls it took.
std::pair<json, int> polled_status(Child& app) {
  json status;
  int polls = 0;
  while (polls < 10) {
    ++polls;
    status = call(app, {{"action", "status"}});
    if (status.value("ok", false)) break;
    std::this_thread::sleep_for(1s);  // the application's poll interval
  }
  return {status, polls};
}

// The daemon killed with the tunnel up: the client's polls alone bring a new
// daemon, and with it the machine's resolver and network, back.
bool crash_and_come_back(DaemonRoadWorld& world, const std::string& helper, const RoadDaemonFiles& files,
                         const ScratchDir& dir, uid_t user, const std::string& before,
                         const std::function<std::string()>& snapshot) {
  auto daemon = socket_started_daemon(world, helper, files, dir);
  if (!step(daemon != nullptr, "the socket stand-in holds the installed daemon's socket")) return false;
  std::vector<std::string> argv = qv::helper::testing::as_user(user);
  argv.insert(argv.end(), {files.app, files.socket});
  ChildOptions options;
  options.pipes = true;
  Child app(argv, options);
  json started = call(app, {{"action", "start"}, {"intent", 1}, {"configuration", world.configuration()}});
  bool good = step(started.value("connected", false), "connected through the socket-started installed daemon");
  const std::string tunnel = qv::helper::road::read_file(files.resolv_conf);
  good &= step(tunnel != kResolvConfBefore, "the tunnel's servers in resolv.conf");
  good &= step(polled_status(app).first.value("connected", false), "a poll while connected reaches the daemon");
  daemon->signal(SIGKILL);
  good &= step(daemon->wait(60s).has_value(), "the daemon killed");
  daemon.reset();
  good &= step(qv::helper::road::read_file(files.resolv_conf) == tunnel, "the crash left the tunnel's servers");
  // systemd listens on the socket again at once; the daemon starts at the next poll.
  daemon = socket_started_daemon(world, helper, files, dir);
  if (!step(daemon != nullptr, "the socket stand-in listens again")) return false;
  const auto [status, polls] = polled_status(app);
  good &= step(status.value("ok", false) && status.value("status", "") == "stopped" &&
                   status.value("networkClean", false),
               "the next poll is answered by a new daemon, stopped and clean: " + status.dump());
  good &= step(polls <= 3, "within a few polls of a second (" + std::to_string(polls) + ")");
  good &= step(qv::helper::road::read_file(files.resolv_conf) == kResolvConfBefore, "the resolver is back");
  good &= step(settled_network(snapshot) == before, "devices, addresses and routes as before the crash");
  daemon->signal(SIGTERM);
  good &= step(daemon->wait(150s) == std::optional<int>(0), "the new daemon ended cleanly");
  return good;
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
  if (::access(kSocketStandIn, X_OK) != 0) {
    std::cerr << "installed helper road: no " << kSocketStandIn << "\n";
    return kNoNamespaces;
  }
  LocalUser user("qvinstalledroad", dir.file("home"));
  if (!step(user.uid() != 0, "a local user made with useradd")) return 1;

  bool good = crash_and_come_back(world, helper, files, dir, user.uid(), before, snapshot);
  auto started_daemon = socket_started_daemon(world, helper, files, dir);
  good &= step(started_daemon != nullptr, "the socket stand-in holds the installed daemon's socket");
  if (good) {
    Child& daemon = *started_daemon;
    std::vector<std::string> argv = qv::helper::testing::as_user(user.uid());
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

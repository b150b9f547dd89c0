#pragma once
// The helper daemon on the daemon road, as the road tests run it: a scratch
// directory with its configuration (the client copied in as the one
// application it admits, a resolv.conf of its own, runtime and state
// directories), the daemon started from a given executable in the client
// namespace, the client's requests, and the network picture once the
// namespaces have settled.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon-road/daemon_road_world.h"
#include "helper/service/tests/daemon_process.h"

namespace qv::helper::road {

struct RoadDaemonFiles {
  std::string app;          // the application the daemon admits
  std::string config;       // its configuration file
  std::string socket;       // where it listens
  std::string resolv_conf;  // the resolv.conf it changes
};

// Writes the daemon's files into `dir`, with a copy of `client` as the
// application; `resolv_conf_text` is the machine's resolver before the tunnel.
inline RoadDaemonFiles write_road_daemon_files(const helper::testing::ScratchDir& dir, const std::string& client,
                                              const std::string& resolv_conf_text) {
  RoadDaemonFiles files;
  files.app = dir.install_executable(client, "quorvelin");
  files.resolv_conf = dir.file("resolv.conf");
  files.config = dir.file("helper.conf");
  files.socket = dir.file("run/helper.sock");
  dir.write("resolv.conf", resolv_conf_text);
  ::mkdir(dir.file("run").c_str(), 0755);
  std::filesystem::create_directories(dir.file("state/var/lib"));
  dir.write("helper.conf", "application = " + files.app + "\nresolv_conf = " + files.resolv_conf +
                               "\nresolver_bus = unix:path=" + dir.file("no-bus") + "\nruntime_directory = " +
                               dir.file("run") + "\nstate_root = " + dir.file("state") + "\n");
  return files;
}

// The command line that runs `helper` with these files in the client namespace.
inline std::vector<std::string> road_daemon_argv(DaemonRoadWorld& world, const std::string& helper,
                                                 const RoadDaemonFiles& files) {
  return {"/usr/bin/ip", "netns", "exec", world.client().name(), helper, "--config", files.config, "--socket",
          files.socket};
}

// The picture `snapshot` takes once the veth's IPv6 link-local address has
// settled (duplicate detection ends a moment after the namespaces are made).
inline std::string settled_network(const std::function<std::string()>& snapshot) {
  std::string picture = snapshot();
  for (int tries = 0; tries < 120 && picture.find("tentative") != std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    picture = snapshot();
  }
  return picture;
}

// One request through the probe client: the daemon's reply, or {"ok": false,
// "client": what the client said instead}.
inline nlohmann::json call(helper::testing::Child& client, const nlohmann::json& request) {
  std::string line = client.ask("call " + request.dump(), std::chrono::seconds(150));
  if (line.rfind("reply ", 0) != 0) return nlohmann::json{{"ok", false}, {"client", line}};
  return nlohmann::json::parse(line.substr(6), nullptr, false);
}

}  // namespace qv::helper::road

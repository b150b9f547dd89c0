#pragma once
// The product as it runs on a user's machine, for benchmarks: the daemon road
// of tests/daemon-road (client and upstream namespaces joined by a veth), the
// real helper daemon started in the client namespace and connected by a
// user's client (the probe client run as uid 1000), and a server address in
// the upstream namespace that only the tunnel reaches. Kernel clients in the
// client namespace then go through the daemon's TUN device, its packet-flow
// bridge and the engine inside it.

#include <signal.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon-road/daemon_road_world.h"
#include "daemon-road/road_daemon.h"
#include "helper/service/tests/daemon_process.h"

namespace qv::bench {

// A server address in the upstream namespace (private, so the engine's policy
// sends it out directly).
inline constexpr const char* kDirectServer = "10.232.0.1";

// The connection with only the REALITY candidate in its pool.
inline nlohmann::json reality_only(nlohmann::json configuration) {
  std::istringstream lines(configuration["profile"].get<std::string>());
  std::string profile, line, candidate;
  while (std::getline(lines, line)) {
    if (line.rfind("#quorvelin-candidate=", 0) == 0) candidate = line.substr(21);
    if (candidate == "r1") profile += line + "\n";
  }
  configuration["profile"] = profile;
  nlohmann::json pool = nlohmann::json::parse(configuration["smartPool"].get<std::string>());
  pool["pools"][0]["candidateIds"] = nlohmann::json::array({"r1"});
  configuration["smartPool"] = pool.dump();
  return configuration;
}

class ProductPath {
 public:
  // `helper` and `probe_client`: the daemon's and the probe client's executables.
  ProductPath(const std::string& helper, const std::string& probe_client, uint32_t user = 1000) {
    files_ = helper::road::write_road_daemon_files(dir_, probe_client, "nameserver 192.0.2.53\n");
    if (world_.upstream().run(std::string("ip addr add ") + kDirectServer + "/32 dev lo") != 0) {
      throw std::runtime_error("upstream server address");
    }
    daemon_ = std::make_unique<helper::testing::Child>(helper::road::road_daemon_argv(world_, helper, files_));
    if (!helper::testing::wait_for_listener(files_.socket)) throw std::runtime_error("the daemon did not listen");
    std::vector<std::string> argv = helper::testing::as_user(user);
    argv.insert(argv.end(), {files_.app, files_.socket});
    helper::testing::ChildOptions options;
    options.pipes = true;
    client_ = std::make_unique<helper::testing::Child>(argv, options);
  }

  ~ProductPath() {
    if (connected_) call({{"action", "stop"}});
    client_.reset();
    daemon_->signal(SIGTERM);
    daemon_->wait(std::chrono::seconds(120));
  }

  ProductPath(const ProductPath&) = delete;
  ProductPath& operator=(const ProductPath&) = delete;

  // Starts the connection; false (with the reply printed) when it did not connect.
  bool connect(const nlohmann::json& configuration) {
    if (connected_) call({{"action", "stop"}});
    const nlohmann::json reply = call({{"action", "start"}, {"configuration", configuration}});
    connected_ = reply.value("connected", false);
    if (!connected_) std::cout << "start failed: " << reply.dump() << std::endl;
    return connected_;
  }

  nlohmann::json call(const nlohmann::json& request) { return helper::road::call(*client_, request); }

  // The address the tunnel's DNS gives `name` (a fake address the engine
  // sends through its proxy), or "".
  std::string tunnel_address(const std::string& name) {
    const std::string dns = helper::road::nameserver_of(helper::road::read_file(files_.resolv_conf));
    std::string address;
    world_.client().run("dig +short +time=3 +tries=2 @" + dns + " " + name + " A | tail -1", &address);
    while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    return address;
  }

  helper::road::DaemonRoadWorld& world() { return world_; }
  pid_t daemon_pid() const { return daemon_->pid(); }

 private:
  helper::road::DaemonRoadWorld world_;
  helper::testing::ScratchDir dir_;
  helper::road::RoadDaemonFiles files_;
  std::unique_ptr<helper::testing::Child> daemon_;
  std::unique_ptr<helper::testing::Child> client_;
  bool connected_ = false;
};

}  // namespace qv::bench

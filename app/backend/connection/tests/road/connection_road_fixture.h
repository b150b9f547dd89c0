#pragma once
// The connection road's world for one test: the daemon road's namespaces and
// test servers, the Python test service holding the account whose lines are
// those servers, a scratch directory with the daemon's configuration (its
// resolv.conf, runtime directory and state root all inside it), and the
// application's back end (connection_probe) run as a normal user. The daemon
// and the back end are started by the test, so a test can start them its own
// way (an installed daemon, a stand-in pkexec).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "daemon-road/daemon_road_world.h"
#include "daemon-road/road_daemon.h"
#include "helper/service/tests/daemon_process.h"
#include "peers/service/test_service.h"

namespace qv::app::road {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qv::helper::road::DaemonRoadWorld;
using qv::helper::road::nameserver_of;
using qv::helper::road::read_file;
using qv::helper::testing::Child;
using qv::helper::testing::ChildOptions;
using qv::helper::testing::ScratchDir;

inline constexpr uint32_t kUser = 1000;
inline const std::string kResolvConfBefore = "# the client namespace's own resolver\nnameserver 192.0.2.53\n";

// The account payload whose connection carries the road's two servers.
inline json payload_for(const DaemonRoadWorld& world) {
  const json configuration = world.configuration();
  std::istringstream profile(configuration["profile"].get<std::string>());
  std::vector<std::string> uris;
  for (std::string line; std::getline(profile, line);) {
    if (!line.empty() && line[0] != '#') uris.push_back(line);
  }
  json lines = json::array();
  const char* ids[] = {"r1", "h1"};
  for (size_t i = 0; i < uris.size() && i < 2; ++i) {
    lines.push_back({{"id", ids[i]}, {"name", ids[i]}, {"status", "ok"}, {"connectUri", uris[i]}});
  }
  return {{"user", {{"email", "user@example.com"}}},
          {"access", {{"enabled", true}}},
          {"connection",
           {{"lines", lines},
            {"smartPool", json::parse(configuration["smartPool"].get<std::string>())},
            {"directions",
             {{"items", {{{"countryCode", "DE"}, {"lineIds", {"r1"}}}, {{"countryCode", "US"}, {"lineIds", {"h1"}}}}}}}}}};
}

class ConnectionRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    world_ = std::make_unique<DaemonRoadWorld>();
    service_.set_state({{"payload", payload_for(*world_)}});
    const auto files = qv::helper::road::write_road_daemon_files(dir_, QV_CONNECTION_PROBE, kResolvConfBefore);
    app_ = files.app;
    socket_ = files.socket;
    // The user checks the daemon's file; the build tree may sit below a
    // folder only root can enter, so the daemon runs from the scratch folder.
    helper_ = dir_.install_executable(QV_HELPER_EXECUTABLE, "quorvelin-helper");
    dir_.write("ca.pem", service_.ca_pem());
    ::mkdir(dir_.file("home").c_str(), 0700);
    ASSERT_EQ(::chown(dir_.file("home").c_str(), kUser, kUser), 0);
    // The picture to restore, once the link-local address has left its tentative state.
    for (int i = 0; i < 200; ++i) {
      network_before_ = world_->network_snapshot();
      if (network_before_.find("tentative") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
  }

  void TearDown() override {
    back_end_.reset();
    stop_daemon();
    if (world_) {
      EXPECT_EQ(world_->network_snapshot(), network_before_);
      EXPECT_EQ(read_file(dir_.file("resolv.conf")), kResolvConfBefore);
    }
  }

  // The daemon in the client namespace, as its service manager starts it.
  void start_daemon(std::string executable = "") {
    if (executable.empty()) executable = helper_;
    daemon_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/ip", "netns", "exec", world_->client().name(),
                                                               executable, "--config", dir_.file("helper.conf"),
                                                               "--socket", socket_});
    ASSERT_TRUE(qv::helper::testing::wait_for_listener(socket_)) << "the daemon did not listen";
  }

  // Ends the daemon the orderly way: it stops the tunnel and restores the network.
  void stop_daemon() {
    if (!daemon_) return;
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(120s), 0);
    daemon_.reset();
  }

  // The back end as the user; `installed` is the file whose presence means
  // the daemon is installed, `pkexec` the program that asks for the
  // administrator (empty: the system's).
  void start_back_end(std::string installed = "", const std::string& pkexec = "") {
    if (installed.empty()) installed = helper_;
    std::vector<std::string> argv = qv::helper::testing::as_user(kUser);
    argv.insert(argv.end(), {app_, socket_, installed, service_.origin(), dir_.file("ca.pem"), dir_.file("home")});
    if (!pkexec.empty()) argv.push_back(pkexec);
    ChildOptions options;
    options.pipes = true;
    // The native texts in Chinese, the page's own language.
    options.environment = {{"LANGUAGE", "zh_CN"}};
    back_end_ = std::make_unique<Child>(argv, options);
  }

  json ask(const std::string& command) {
    std::string line = back_end_->ask(command, 150s);
    if (line.rfind("reply ", 0) != 0) return json{{"probe", line}};
    return json::parse(line.substr(6));
  }

  // Polls the status command (bounded) until `connected` is reached.
  json status_until(bool connected) {
    json status;
    for (int i = 0; i < 120; ++i) {
      status = ask("status");
      if (status.value("ok", false) && status["data"].value("connected", !connected) == connected) return status;
      std::this_thread::sleep_for(500ms);
    }
    return status;
  }

  // Polls the status command (bounded) until its "status" is `phase`.
  json status_until_phase(const std::string& phase) {
    json status;
    for (int i = 0; i < 120; ++i) {
      status = ask("status");
      if (status.value("ok", false) && status["data"].value("status", "") == phase) return status;
      std::this_thread::sleep_for(500ms);
    }
    return status;
  }

  // The network polled (bounded) until it is the picture taken before.
  bool network_restored() {
    for (int i = 0; i < 150; ++i) {
      if (world_->network_snapshot() == network_before_) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The processes in the client namespace (the daemon's side of the road).
  std::set<pid_t> client_processes() {
    std::string out;
    qc::testing::run_command("ip netns pids " + world_->client().name(), &out);
    std::set<pid_t> pids;
    std::istringstream in(out);
    for (pid_t pid; in >> pid;) pids.insert(pid);
    return pids;
  }

  // Processes the back end started and that still run.
  std::string back_end_children() {
    std::string out;
    qc::testing::run_command("pgrep -P " + std::to_string(back_end_->pid()) + " || true", &out);
    return out;
  }

  // Connects and checks a page comes through the tunnel.
  void connect_and_fetch() {
    json toggled = ask("toggle");
    ASSERT_EQ(toggled["message"], "正在准备 Quorvelin VPN") << toggled;
    ASSERT_EQ(ask("idle")["idle"], true);
    json status = status_until(true);
    ASSERT_EQ(status["data"]["connected"], true) << status;
    const std::string tunnel_dns = nameserver_of(read_file(dir_.file("resolv.conf")));
    ASSERT_FALSE(tunnel_dns.empty());
    EXPECT_EQ(world_->http_get("a.test", tunnel_dns), "sink");
  }

  qv::testing::TestService service_;
  ScratchDir dir_;
  std::unique_ptr<DaemonRoadWorld> world_;
  std::string app_, helper_, socket_, network_before_;
  std::unique_ptr<Child> daemon_, back_end_;
};

}  // namespace qv::app::road

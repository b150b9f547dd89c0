#pragma once
// The daemon road tests' fixture: a world per test, the daemon's files with
// the probe client as the one application it admits, the network's settled
// picture before the daemon, clients run as a normal user, and at the end the
// daemon ended by SIGTERM with the network and the resolver as they were.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon-road/daemon_road_world.h"
#include "daemon-road/road_daemon.h"
#include "helper/service/tests/daemon_process.h"

namespace qv::helper::road {

// The user the application's client runs as.
inline constexpr std::uint32_t kUser = 1000;
// The client namespace's resolver before any tunnel.
inline const std::string kResolvConfBefore = "# the client namespace's own resolver\nnameserver 192.0.2.53\n";

class DaemonRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    world_ = std::make_unique<DaemonRoadWorld>();
    files_ = write_road_daemon_files(dir_, QV_PROBE_CLIENT, kResolvConfBefore);
    // Once the veth's link-local address has left its tentative state, so the
    // picture after the tunnel compares with a settled one.
    network_before_ = settled_network([this] { return world_->network_snapshot(); });
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(std::chrono::seconds(120)), 0) << "the daemon did not end on SIGTERM";
      daemon_.reset();
    }
    if (world_) {
      // Nothing the daemon set up outlives it.
      EXPECT_EQ(world_->network_snapshot(), network_before_);
      EXPECT_EQ(read_file(files_.resolv_conf), kResolvConfBefore);
    }
  }

  void start_daemon() {
    daemon_ = std::make_unique<testing::Child>(road_daemon_argv(*world_, QV_HELPER_EXECUTABLE, files_));
    ASSERT_TRUE(testing::wait_for_listener(files_.socket)) << "the daemon did not listen";
  }

  // A client of the daemon run as `uid`: the application by default, or `program`.
  std::unique_ptr<testing::Child> user_client(std::uint32_t uid = kUser, const std::string& program = {}) {
    std::vector<std::string> argv = testing::as_user(uid);
    argv.insert(argv.end(), {program.empty() ? files_.app : program, files_.socket});
    testing::ChildOptions options;
    options.pipes = true;
    return std::make_unique<testing::Child>(argv, options);
  }

  testing::ScratchDir dir_;
  std::unique_ptr<DaemonRoadWorld> world_;
  RoadDaemonFiles files_;
  std::string network_before_;
  std::unique_ptr<testing::Child> daemon_;
};

}  // namespace qv::helper::road

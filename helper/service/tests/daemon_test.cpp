// The daemon executable itself (quorvelin-helper) on a scratch socket with
// scratch system files: the applications of several local users (made with
// useradd, run through setpriv) against its bound on connections, and the
// restore of the resolver that runs at boot and at every daemon start against
// what it may find in the backup's place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "helper/platform/linux/dns_settings.h"
#include "helper/protocol/constants.h"
#include "helper/service/tests/daemon_process.h"

namespace qv::helper::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRefusal(kRefusalText);
const std::string kSystemResolver = "# the machine's own resolver\nnameserver 192.0.2.53\n";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class HelperDaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon and to make users";
    app_ = dir_.install_executable(QV_PROBE_CLIENT, "quorvelin");
    ::mkdir(dir_.file("run").c_str(), 0755);
    std::filesystem::create_directories(dir_.file("state/var/lib/quorvelin"));
    socket_ = dir_.file("run/helper.sock");
    resolv_conf_ = dir_.file("resolv.conf");
    backup_ = dir_.file("state/var/lib/quorvelin/resolv.conf.backup");
    dir_.write("helper.conf", "application = " + app_ + "\nresolv_conf = " + resolv_conf_ +
                                  "\nresolver_bus = unix:path=" + dir_.file("no-bus") +
                                  "\nruntime_directory = " + dir_.file("run") + "\nstate_root = " +
                                  dir_.file("state") + "\n");
  }

  std::vector<std::string> daemon_argv() const {
    return {QV_HELPER_EXECUTABLE, "--config", dir_.file("helper.conf"), "--socket", socket_};
  }

  void start_daemon() {
    daemon_ = std::make_unique<Child>(daemon_argv());
    ASSERT_TRUE(wait_for_listener(socket_)) << "the daemon did not listen";
  }

  // The application (the probe client as the configured binary) run as `uid`.
  std::unique_ptr<Child> application(uid_t uid) {
    std::vector<std::string> argv = as_user(uid);
    argv.insert(argv.end(), {app_, socket_});
    ChildOptions options;
    options.pipes = true;
    return std::make_unique<Child>(argv, options);
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(60s), 0);
    }
  }

  ScratchDir dir_;
  std::string app_, socket_, resolv_conf_, backup_;
  std::unique_ptr<Child> daemon_;
};

// Whether a named connection of the probe client got an answer frame to a
// ping (it is open and served, or at least refused) rather than being closed.
bool answered(Child& client, const std::string& connection, int frame_id) {
  if (client.ask("send " + connection + " " + std::to_string(frame_id) + R"( {"action":"ping"})") != "ok") {
    return false;
  }
  return client.ask("recv " + connection).rfind("frame " + std::to_string(frame_id) + " ", 0) == 0;
}

// Four local users whose applications keep all 64 admitted connections, idle
// between requests, cannot keep a fifth user out, nor the user whose
// application owns the daemon: the longest-idle connection of another user
// gives way. A user who already has connections and owns nothing gets no
// more while the bound is reached.
TEST_F(HelperDaemonProcess, FourUsersCannotLockOutAFifthNorTheOwner) {
  std::vector<std::unique_ptr<LocalUser>> users;
  for (int i = 0; i < 5; ++i) {
    users.push_back(std::make_unique<LocalUser>("qvslot" + std::to_string(::getpid()) + "x" + std::to_string(i),
                                                dir_.file("home" + std::to_string(i))));
    if (!users.back()->uid()) GTEST_SKIP() << "useradd is not available";
  }
  start_daemon();
  std::vector<std::unique_ptr<Child>> apps;
  for (const auto& user : users) apps.push_back(application(user->uid()));

  // The first user's application owns the daemon; its own connection and the
  // first idle one come first, so they are the longest idle.
  ASSERT_EQ(apps[0]->ask("open own"), "ok");
  ASSERT_EQ(apps[0]->ask(R"(send own 1 {"action":"ping"})"), "ok");
  ASSERT_NE(apps[0]->ask("recv own").find(R"("status":"stopped")"), std::string::npos);
  ASSERT_EQ(apps[0]->ask("open first"), "ok");
  ASSERT_TRUE(answered(*apps[0], "first", 2));
  ASSERT_EQ(apps[1]->ask("open first"), "ok");
  ASSERT_TRUE(answered(*apps[1], "first", 3));
  EXPECT_EQ(apps[0]->ask("idle 14"), "idle 14");
  EXPECT_EQ(apps[1]->ask("idle 15"), "idle 15");
  EXPECT_EQ(apps[2]->ask("idle 16"), "idle 16");
  EXPECT_EQ(apps[3]->ask("idle 16"), "idle 16");  // 64 connections: the bound

  // A fifth user, with no connection yet: the longest-idle connection of
  // another user that owns nothing gives way (the owner's never does).
  ASSERT_EQ(apps[4]->ask("open arrived"), "ok");
  EXPECT_TRUE(answered(*apps[4], "arrived", 4)) << "the fifth user was kept out";
  EXPECT_EQ(apps[0]->ask("recv first"), "closed");

  // The owner's user opens one more: another user's idlest connection goes.
  ASSERT_EQ(apps[0]->ask("open again"), "ok");
  EXPECT_TRUE(answered(*apps[0], "again", 5)) << "the owner's user was kept out";
  EXPECT_EQ(apps[1]->ask("recv first"), "closed");

  // A user with connections of its own and no ownership waits its turn.
  ASSERT_EQ(apps[2]->ask("open late"), "ok");
  EXPECT_EQ(apps[2]->ask("recv late"), "closed");

  // The owner is still the owner, and served.
  ASSERT_EQ(apps[0]->ask(R"(send own 6 {"action":"ping"})"), "ok");
  const std::string pong = apps[0]->ask("recv own");
  EXPECT_NE(pong.find(R"("status":"stopped")"), std::string::npos) << pong;
  EXPECT_EQ(pong.find(kRefusal), std::string::npos) << pong;
  apps.clear();
}

// The restore at boot (and the daemon's own start) reads the backup like any
// file the daemon did not write: a FIFO never holds it up, a link elsewhere
// than a resolver file, an oversized file, random bytes or the tunnel's own
// file are never installed. A restore that could not bring the machine's own
// file back ends with a non-zero exit, yet the dead tunnel's servers never stay.
TEST_F(HelperDaemonProcess, RestoreAtBootPutsBackOnlyAResolverBackup) {
  const std::string tunnel = platform::linux_net::ResolvConfDns::content_for({"198.18.0.2"});
  std::string random_bytes(65536, '\0');
  std::mt19937 generator(11);
  for (char& c : random_bytes) c = static_cast<char>(generator());
  struct Case {
    const char* what;
    std::function<void()> leave;  // what a previous run left in the backup's place
    int exit_code;                // 0: the machine's own resolver is back
  };
  const Case cases[] = {
      {"nothing, the machine's own resolver in place", [&] { dir_.write("resolv.conf", kSystemResolver); }, 0},
      // No backup to put back while the tunnel's servers are still there: the
      // machine's resolver did not come back, so the restore failed.
      {"nothing, the tunnel's servers still in place", [] {}, 4},
      {"the machine's resolver", [&] { dir_.write("state/var/lib/quorvelin/resolv.conf.backup", kSystemResolver); },
       0},
      {"the tunnel's own file", [&] { dir_.write("state/var/lib/quorvelin/resolv.conf.backup", tunnel); }, 4},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(backup_.c_str(), 0644), 0); }, 4},
      {"a link to /etc/shadow", [&] { ASSERT_EQ(::symlink("/etc/shadow", backup_.c_str()), 0); }, 4},
      {"3 MiB", [&] { dir_.write("state/var/lib/quorvelin/resolv.conf.backup", std::string(3u << 20, '#')); }, 4},
      {"random bytes", [&] { dir_.write("state/var/lib/quorvelin/resolv.conf.backup", random_bytes); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.file("state/var/lib/quorvelin"));
    std::filesystem::create_directories(dir_.file("state/var/lib/quorvelin"));
    dir_.write("resolv.conf", tunnel);
    c.leave();
    auto argv = daemon_argv();
    argv.push_back("--restore-network");
    Child boot(argv);
    EXPECT_EQ(boot.wait(60s), c.exit_code);
    const std::string after = read_file(resolv_conf_);
    if (c.exit_code == 0) {
      EXPECT_EQ(after, kSystemResolver);
      struct stat info {};
      ASSERT_EQ(::lstat(resolv_conf_.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode)) << "resolv.conf became a link";
    }
    EXPECT_EQ(after.find("198.18.0.2"), std::string::npos) << "the dead tunnel's servers stayed: " << after;
  }

  // The daemon's start restores the same way: a FIFO left in the backup's
  // place neither holds it up nor leaves the dead servers.
  std::filesystem::remove_all(dir_.file("state/var/lib/quorvelin"));
  std::filesystem::create_directories(dir_.file("state/var/lib/quorvelin"));
  dir_.write("resolv.conf", tunnel);
  ASSERT_EQ(::mkfifo(backup_.c_str(), 0644), 0);
  start_daemon();
  EXPECT_EQ(read_file(resolv_conf_).find("198.18.0.2"), std::string::npos);
}

}  // namespace
}  // namespace qv::helper::testing

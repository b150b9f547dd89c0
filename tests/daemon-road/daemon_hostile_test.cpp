// The real helper daemon on the daemon road against what another local user
// (or a crash) can do to it: a flood of connections from another user, a FIFO
// named as the user's rule pack, a stream of rule packs that fail, a crash
// with the tunnel up followed by a reboot, and a stop request just as the
// socket appears. Throughout, the application's client (the configured binary
// run as a normal user) is served and the network comes back as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include <openssl/sha.h>

#include "daemon-road/daemon_road_fixture.h"
#include "daemon-road/kill_at_open.h"
#include "helper/platform/linux/dns_settings.h"
#include "helper/service/tests/daemon_process.h"

namespace qv::helper::road {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Child;
using testing::LocalUser;

constexpr uint32_t kOtherUser = 1001;
constexpr const char* kPackDirectory = ".local/share/HalvoMac/QuorCoreRules";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

class DaemonHostile : public DaemonRoadTest {
 protected:
  void SetUp() override {
    DaemonRoadTest::SetUp();
    if (IsSkipped()) return;
    other_ = dir_.install_executable(QV_PROBE_CLIENT, "other-client");
  }

  std::string state_directory() const { return dir_.file("state/var/lib/quorvelin"); }

  // The names in the daemon's rules directory.
  std::set<std::string> rule_files() const {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(state_directory() + "/rules", ignored))
      names.insert(entry.path().filename().string());
    return names;
  }

  std::string other_;
};

TEST_F(DaemonHostile, AnotherUsersConnectionFloodLeavesTheApplicationItsTunnel) {
  start_daemon();
  struct Case {
    const char* flooder;
    std::string program;
  };
  const Case cases[] = {{"another program", other_}, {"the application itself", files_.app}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flooder);
    auto hostile = user_client(kOtherUser, c.program);
    EXPECT_EQ(hostile->ask("hold 80"), "held 80");
    ASSERT_EQ(hostile->ask("churn start"), "ok");
    {
      auto app = user_client();
      json ping = call(*app, {{"action", "ping"}});
      EXPECT_EQ(ping["ok"], true) << ping;
      EXPECT_EQ(ping["status"], "stopped") << ping;
      json started = call(*app, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
      EXPECT_EQ(started["connected"], true) << started;
      json stopped = call(*app, {{"action", "stop"}, {"intent", 2}});
      EXPECT_EQ(stopped["status"], "stopped") << stopped;
    }
    const std::string churned = hostile->ask("churn stop");
    EXPECT_NE(churned, "churned 0") << churned;
  }
}

// The resolver's backup outlives a reboot: after a crash with the tunnel up
// and a restart (the runtime directory emptied), the system's resolver comes
// back at boot, or at the daemon's next start.
TEST_F(DaemonHostile, ResolverComesBackAfterACrashAndAReboot) {
  for (const bool at_boot : {true, false}) {
    SCOPED_TRACE(at_boot ? "at boot" : "at the daemon's next start");
    start_daemon();
    // The owner stays connected: the daemon dies with the tunnel up.
    auto app = user_client();
    json started = call(*app, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
    ASSERT_EQ(started["connected"], true) << started;
    ASSERT_NE(read_file(files_.resolv_conf), kResolvConfBefore);
    daemon_->signal(SIGKILL);
    ASSERT_TRUE(daemon_->wait(60s).has_value());
    daemon_.reset();
    app.reset();
    // The reboot: the runtime directory is a fresh tmpfs.
    for (const auto& entry : fs::directory_iterator(dir_.file("run"))) fs::remove_all(entry.path());
    if (at_boot) {
      auto argv = road_daemon_argv(*world_, QV_HELPER_EXECUTABLE, files_);
      argv.push_back("--restore-network");
      Child boot(argv);
      EXPECT_EQ(boot.wait(60s), 0);
      EXPECT_FALSE(fs::exists(files_.socket)) << "restoring the network must not start the service";
    } else {
      start_daemon();
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(120s), 0);
      daemon_.reset();
    }
    EXPECT_EQ(read_file(files_.resolv_conf), kResolvConfBefore);
    // The dead tunnel's device went with the process.
    EXPECT_EQ(settled_network([&] { return world_->network_snapshot(); }), network_before_);
  }
}

// Socket activation as the installed product has it: a stand-in for the
// socket unit (systemd-socket-activate, with the unit's SocketMode) holds the
// daemon's socket and starts the daemon on the first request. A daemon killed
// with the tunnel up leaves the tunnel's servers in resolv.conf; the
// application's status polls reach the socket, whose next daemon puts the
// machine's resolver back at its start, with no orderly stop anywhere.
TEST_F(DaemonHostile, ResolverComesBackByItselfAfterACrashThroughTheSocket) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate missing";
  auto activated_daemon = [&] {
    std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-l", files_.socket};
    for (const std::string& arg : road_daemon_argv(*world_, QV_HELPER_EXECUTABLE, files_)) argv.push_back(arg);
    argv.back() = dir_.file("run/unused.sock");  // the daemon must not bind its own
    fs::remove(files_.socket);
    auto daemon = std::make_unique<Child>(argv);
    EXPECT_TRUE(testing::wait_for_path(files_.socket)) << "the socket stand-in did not bind";
    EXPECT_EQ(::chmod(files_.socket.c_str(), 0666), 0);  // SocketMode=0666
    return daemon;
  };
  // The application's status poll, until one is answered: a request on the
  // connection the dead daemon held fails, and the poll after it connects anew.
  auto polled_status = [&](Child& app) {
    json status;
    for (int poll = 0; poll < 20; ++poll) {
      status = call(app, {{"action", "status"}});
      if (status.value("ok", false)) break;
    }
    return status;
  };
  daemon_ = activated_daemon();
  auto app = user_client();
  json started = call(*app, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
  ASSERT_EQ(started["connected"], true) << started;
  const std::string tunnel = read_file(files_.resolv_conf);
  ASSERT_NE(tunnel, kResolvConfBefore);
  // A poll while connected reaches the same daemon.
  EXPECT_EQ(polled_status(*app)["connected"], true);

  daemon_->signal(SIGKILL);
  ASSERT_TRUE(daemon_->wait(60s).has_value());
  daemon_.reset();
  EXPECT_EQ(read_file(files_.resolv_conf), tunnel) << "the crash itself changed the resolver";
  // systemd keeps listening on the socket across the crash.
  daemon_ = activated_daemon();

  const json status = polled_status(*app);
  EXPECT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["status"], "stopped") << status;
  EXPECT_EQ(status["networkClean"], true) << status;
  EXPECT_EQ(read_file(files_.resolv_conf), kResolvConfBefore);
  EXPECT_EQ(settled_network([&] { return world_->network_snapshot(); }), network_before_);
}

// A crash at each step of the resolver's change: while the backup is written,
// while the tunnel's resolv.conf is written with the backup in place, while
// the stop puts the backup back, and while a stop rebuilds a resolv.conf whose
// system file was lost. The next daemon start leaves a working resolver
// without the tunnel's servers, and the next tunnel comes and goes cleanly.
TEST_F(DaemonHostile, ACrashAtEachStepOfTheResolverChangeLeavesNoTunnelServers) {
  const std::string resolver_folder = fs::path(files_.resolv_conf).parent_path().string();
  const std::string tunnel_left = platform::linux_net::ResolvConfDns::content_for({"10.9.9.9"});
  struct Stage {
    const char* what;
    std::string folder;  // where the temporary file of the step is made
    int nth;             // which creation of it in that folder is the crash
    bool at_stop;        // the crash comes with the stop, not the start
    std::string before;  // resolv.conf before the tunnel
  };
  const Stage stages[] = {
      {"writing the backup", state_directory(), 1, false, kResolvConfBefore},
      {"writing the tunnel's resolv.conf, the backup in place", resolver_folder, 1, false, kResolvConfBefore},
      {"putting the backup back at the stop", resolver_folder, 2, true, kResolvConfBefore},
      // An earlier tunnel's file with its backup lost: nothing to put back.
      {"rebuilding a resolv.conf whose system file was lost", resolver_folder, 2, true, tunnel_left},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.what);
    fs::create_directories(state_directory());
    dir_.write("resolv.conf", stage.before);
    start_daemon();
    {
      KillAtOpen crash({stage.folder}, ".quorvelin-resolv.tmp", stage.nth);
      if (!crash.ok()) GTEST_SKIP() << "the kernel refuses fanotify permission events here";
      auto app = user_client();
      json started = call(*app, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
      if (stage.at_stop) {
        ASSERT_EQ(started["connected"], true) << started;
        call(*app, {{"action", "stop"}, {"intent", 2}});
      }
      ASSERT_TRUE(daemon_->wait(60s).has_value()) << "the daemon outlived the step";
      EXPECT_EQ(crash.killed(), daemon_->pid()) << "killed elsewhere than at the step";
      daemon_.reset();
    }
    start_daemon();
    const std::string after = read_file(files_.resolv_conf);
    EXPECT_EQ(after.find("10.9.9.9"), std::string::npos) << after;
    EXPECT_EQ(after.find(platform::linux_net::ResolvConfDns::content_for({})), std::string::npos) << after;
    if (stage.before == kResolvConfBefore) {
      EXPECT_EQ(after, kResolvConfBefore);
    }
    // The next tunnel takes what is there now as the system's and gives it back.
    auto app = user_client();
    json started = call(*app, {{"action", "start"}, {"intent", 3}, {"configuration", world_->configuration()}});
    EXPECT_EQ(started["connected"], true) << started;
    json stopped = call(*app, {{"action", "stop"}, {"intent", 4}});
    EXPECT_EQ(stopped["networkClean"], true) << stopped;
    EXPECT_EQ(read_file(files_.resolv_conf), after);
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(120s), 0);
    daemon_.reset();
    fs::remove(files_.socket);
    EXPECT_EQ(settled_network([&] { return world_->network_snapshot(); }), network_before_);
  }
  dir_.write("resolv.conf", kResolvConfBefore);
}

// Where the backup of the system's own resolv.conf is lost while the tunnel
// is up, the stop or the start-up after a crash rebuilds the file, and the
// replies say so with "resolverRebuilt": true until the next connect, so the
// application can tell the user; the ordinary replies never carry it.
TEST_F(DaemonHostile, TheRepliesTellWhenTheResolverHadToBeRebuilt) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "rebuilt at the start after a crash" : "rebuilt at the stop");
    fs::create_directories(state_directory());
    dir_.write("resolv.conf", kResolvConfBefore);
    start_daemon();
    auto app = user_client();
    json started = call(*app, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
    ASSERT_EQ(started["connected"], true) << started;
    EXPECT_FALSE(started.contains("resolverRebuilt")) << started;
    ASSERT_TRUE(fs::remove(state_directory() + "/resolv.conf.backup")) << "no backup to lose";
    if (crash) {
      daemon_->signal(SIGKILL);
      ASSERT_TRUE(daemon_->wait(60s).has_value());
      daemon_.reset();
      app.reset();
      fs::remove(files_.socket);
      start_daemon();
      app = user_client();
    } else {
      json stopped = call(*app, {{"action", "stop"}, {"intent", 2}});
      EXPECT_EQ(stopped["networkClean"], true) << stopped;
      EXPECT_EQ(stopped["resolverRebuilt"], true) << stopped;
    }
    EXPECT_NE(read_file(files_.resolv_conf).rfind("# Quorvelin", 0), 0u) << "the tunnel's servers stayed";
    json status = call(*app, {{"action", "status"}});
    EXPECT_EQ(status["resolverRebuilt"], true) << status;
    // The next tunnel backs up the rebuilt file and gives it back: nothing to tell.
    started = call(*app, {{"action", "start"}, {"intent", 3}, {"configuration", world_->configuration()}});
    EXPECT_EQ(started["connected"], true) << started;
    EXPECT_FALSE(started.contains("resolverRebuilt")) << started;
    json stopped = call(*app, {{"action", "stop"}, {"intent", 4}});
    EXPECT_EQ(stopped["networkClean"], true) << stopped;
    EXPECT_FALSE(stopped.contains("resolverRebuilt")) << stopped;
    app.reset();
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait(120s), 0);
    daemon_.reset();
    fs::remove(files_.socket);
  }
  dir_.write("resolv.conf", kResolvConfBefore);
  EXPECT_EQ(settled_network([&] { return world_->network_snapshot(); }), network_before_);
}

// A stop request as soon as the socket appears still finds the network put
// back: what a crashed daemon left is restored before the daemon listens, and
// the request is answered by an orderly exit.
TEST_F(DaemonHostile, TerminationAsTheSocketAppearsStillRestoresTheResolver) {
  const std::string tunnel_resolver = platform::linux_net::ResolvConfDns::content_for({"10.9.9.9"});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // What a daemon that died with its tunnel up leaves behind (in the
    // backup's place of this build and of earlier ones).
    fs::create_directories(state_directory());
    dir_.write("state/var/lib/quorvelin/resolv.conf.backup", kResolvConfBefore);
    dir_.write("run/resolv.conf.backup", kResolvConfBefore);
    dir_.write("resolv.conf", tunnel_resolver);
    Child daemon(road_daemon_argv(*world_, QV_HELPER_EXECUTABLE, files_));
    ASSERT_TRUE(testing::wait_for_path(files_.socket)) << "the socket never appeared";
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(120s), 0);
    EXPECT_EQ(read_file(files_.resolv_conf), kResolvConfBefore);
    fs::remove(files_.socket);
  }
}

class DaemonHostileUserPack : public DaemonHostile {
 protected:
  void SetUp() override {
    DaemonHostile::SetUp();
    if (IsSkipped()) return;
    user_ = std::make_unique<LocalUser>("qvhostile" + std::to_string(::getpid()) + "x0", dir_.file("home"));
    if (!user_->uid()) GTEST_SKIP() << "useradd is not available";
    packs_ = user_->make_directories(kPackDirectory);
    ASSERT_FALSE(packs_.empty());
  }

  // A pack file of the user's, named by the hash of `bytes`; answers the hash.
  std::string place_pack(const std::string& bytes) {
    const std::string hash = sha256_hex(bytes);
    const std::string path = packs_ + "/" + hash + ".qvr";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(::chown(path.c_str(), user_->uid(), user_->gid()), 0);
    return hash;
  }

  json configuration_with_pack(const std::string& hash) const {
    json configuration = world_->configuration();
    configuration["rulePackageHash"] = hash;
    return configuration;
  }

  std::unique_ptr<LocalUser> user_;
  std::string packs_;
};

TEST_F(DaemonHostileUserPack, FifoNamedAsTheRulePackCannotStopTheDaemon) {
  start_daemon();
  const std::string hash = sha256_hex("a pack that is a FIFO");
  const std::string fifo = packs_ + "/" + hash + ".qvr";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), user_->uid(), user_->gid()), 0);
  {
    auto owner = user_client(user_->uid());
    const std::string line =
        owner->ask("call " + json{{"action", "start"}, {"intent", 1}, {"configuration", configuration_with_pack(hash)}}
                                 .dump(),
                   30s);
    if (line.empty()) {
      ADD_FAILURE() << "the daemon did not answer a start naming a FIFO";
      // Lets the blocked daemon go on, so the rest of the test can finish.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    } else {
      const json reply = json::parse(line.substr(line.find(' ') + 1), nullptr, false);
      EXPECT_EQ(reply["ok"], false) << line;
      EXPECT_EQ(reply["error"], "规则包文件校验失败") << line;
    }
    owner->close_input();
    EXPECT_EQ(owner->wait(60s), 0);
  }
  // Another client is answered, and the daemon ends on SIGTERM (TearDown).
  auto next = user_client();
  json stopped = call(*next, {{"action", "stop"}, {"intent", 2}});
  EXPECT_EQ(stopped["status"], "stopped") << stopped;
  EXPECT_EQ(stopped["networkClean"], true) << stopped;
}

TEST_F(DaemonHostileUserPack, OnlyThePackInUseIsKept) {
  start_daemon();
  auto app = user_client(user_->uid());
  // The installed pack, brought by the user as his own download.
  json first = call(*app, {{"action", "start"}, {"intent", 1}, {"configuration", world_->configuration()}});
  ASSERT_EQ(first["connected"], true) << first;
  const std::set<std::string> installed = rule_files();
  ASSERT_EQ(installed.size(), 1u);
  const std::string good = place_pack(read_file(state_directory() + "/rules/" + *installed.begin()));
  const std::string good_copy = "user-" + good + ".qvr";

  std::mt19937 random(7);
  const auto failing_pack = [&] {
    std::string bytes(4096, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    return place_pack(bytes);
  };
  struct Step {
    const char* what;
    std::string hash;
    bool connects;
    std::set<std::string> kept;
  };
  std::set<std::string> with_good = installed;
  with_good.insert(good_copy);
  const Step steps[] = {
      {"a pack the engine refuses", failing_pack(), false, installed},
      {"another one", failing_pack(), false, installed},
      {"the user's good pack", good, true, with_good},
      {"a refused pack while connected", failing_pack(), false, with_good},
      {"and another", failing_pack(), false, with_good},
  };
  int intent = 2;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    json reply =
        call(*app, {{"action", "start"}, {"intent", intent++}, {"configuration", configuration_with_pack(step.hash)}});
    EXPECT_EQ(reply["ok"], step.connects) << reply;
    // A refused pack leaves a running connection as it was; the copies follow it.
    std::set<std::string> expected = step.kept;
    if (!step.connects && reply["connected"] != true) expected = installed;
    EXPECT_EQ(rule_files(), expected);
  }
  json stopped = call(*app, {{"action", "stop"}, {"intent", intent++}});
  EXPECT_EQ(stopped["status"], "stopped") << stopped;
  EXPECT_EQ(rule_files(), installed);
}

}  // namespace
}  // namespace qv::helper::road

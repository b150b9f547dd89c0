// The previous generation's cleanup against real files in a scratch root and
// real processes: only the exact legacy executable is ever signalled.

#include "helper/cleanup/legacy_cleanup.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace qv::helper::cleanup {
namespace {

namespace fs = std::filesystem;

// One call recorded by the run callback.
struct Command {
  std::string executable;
  std::vector<std::string> arguments;
};

class LegacyCleanupFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable buffer.
  void SetUp() override {
    std::string pattern = "/tmp/qv-cleanup-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Relative paths begin with '/', so plain concatenation joins them to the root.
  fs::path at(const char* relative) const { return root_.string() + relative; }
  // Creates the parent directories first, then writes a one-byte file.
  void touch(const char* relative) {
    fs::create_directories(at(relative).parent_path());
    std::ofstream(at(relative)) << "x";
  }
  // A trailing slash is added to the root so that path() has to trim it.
  LegacyCleanup recording() {
    LegacyCleanup cleanup;
    // A trailing slash on the root exercises the trimming in path().
    cleanup.root = root_.string() + "/";
    cleanup.run = [this](const std::string& executable, const std::vector<std::string>& arguments) {
      commands_.push_back({executable, arguments});
    };
    cleanup.stop_processes = [this](const std::string& path) { stopped_.push_back(path); };
    return cleanup;
  }

  fs::path root_;
  std::vector<Command> commands_;
  std::vector<std::string> stopped_;
};

// Each case starts from an empty root, arranges files, runs perform with recording callbacks, and
// checks the deletions, the callbacks and whether the directory remains.
TEST_F(LegacyCleanupFiles, Table) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<const char*> removed;
    bool commands;
    bool directory_left;
  };
  const Case cases[] = {
      {"nothing installed", [] {}, {}, false, false},
      {"only the unit file", [&] { touch(kLegacyUnitFile); }, {kLegacyUnitFile}, true, false},
      {"everything",
       [&] {
         touch(kLegacyUnitFile);
         touch(kLegacyControlTool);
         touch(kLegacyEngine);
       },
       {kLegacyUnitFile, kLegacyControlTool, kLegacyEngine},
       true,
       false},
      {"a directory in place of the engine",
       [&] {
         touch(kLegacyControlTool);
         fs::create_directories(at(kLegacyEngine));
       },
       {kLegacyControlTool},
       true,
       true},
      {"a symbolic link is removed, not its target",
       [&] {
         touch("/elsewhere/target");
         fs::create_directories(at(kLegacyDirectory));
         fs::create_symlink(at("/elsewhere/target"), at(kLegacyControlTool));
       },
       {kLegacyControlTool},
       true,
       false},
      {"a dangling link counts as present",
       [&] {
         fs::create_directories(at(kLegacyDirectory));
         fs::create_symlink(at("/missing"), at(kLegacyEngine));
       },
       {kLegacyEngine},
       true,
       false},
      {"other files keep the directory",
       [&] {
         touch(kLegacyEngine);
         touch("/opt/HalvoMac/config.json");
       },
       {kLegacyEngine},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears everything the previous case created but keeps root_ itself.
    for (const char* top : {"/opt", "/etc", "/elsewhere"}) fs::remove_all(at(top), ignored);
    commands_.clear();
    stopped_.clear();
    c.arrange();
    const auto removed = recording().perform();
    std::vector<std::string> expected;
    for (const char* path : c.removed) expected.push_back(at(path).string());
    EXPECT_EQ(removed, expected);
    // symlink_status does not follow links, so a deleted dangling link also reads as gone.
    for (const auto& path : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    if (c.commands) {
      ASSERT_EQ(commands_.size(), 1u);
      EXPECT_EQ(commands_[0].executable, "/usr/bin/systemctl");
      EXPECT_EQ(commands_[0].arguments, (std::vector<std::string>{"disable", "--now", "com.halvoran.cloud.singbox.service"}));
      // The engine path is passed to stop_processes even when only the unit file existed.
      EXPECT_EQ(stopped_, std::vector<std::string>{at(kLegacyEngine).string()});
    } else {
      EXPECT_TRUE(commands_.empty());
      EXPECT_TRUE(stopped_.empty());
    }
    // rmdir succeeds only on an empty directory, so a leftover directory or file at the engine
    // path keeps it.
    EXPECT_EQ(fs::exists(at(kLegacyDirectory)), c.directory_left);
    if (std::string(c.name) == "a symbolic link is removed, not its target") {
      EXPECT_TRUE(fs::exists(at("/elsewhere/target")));
    }
  }
}

// A command that cannot start returns -1, and a missing proc directory signals nothing. Both files
// are still deleted, and the then-empty directory is removed.
TEST_F(LegacyCleanupFiles, MissingCommandsDoNotStopTheDeletions) {
  touch(kLegacyUnitFile);
  touch(kLegacyEngine);
  LegacyCleanup cleanup;
  // No trailing slash here, unlike recording().
  cleanup.root = root_.string();
  cleanup.run = [](const std::string&, const std::vector<std::string>& arguments) {
    EXPECT_EQ(run_command("/nonexistent/systemctl", arguments), -1);
  };
  cleanup.stop_processes = [](const std::string& path) { stop_processes_by_executable(path, "/nonexistent-proc"); };
  EXPECT_EQ(cleanup.perform().size(), 2u);
  EXPECT_FALSE(fs::exists(at(kLegacyDirectory)));
}

TEST(LegacyCleanupCommands, RunWithoutAShellAndWithATimeLimit) {
  EXPECT_EQ(run_command("/bin/true", {}), 0);
  EXPECT_EQ(run_command("/bin/sh", {"-c", "exit 3"}), 3);
  const auto begin = std::chrono::steady_clock::now();
  // Sleep would run 30 seconds. The 200 ms limit kills it, so run_command returns -1 well under
  // the 20-second bound.
  EXPECT_EQ(run_command("/bin/sleep", {"30"}, std::chrono::milliseconds(200)), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  // Arguments stay arguments: no shell reads them.
  EXPECT_EQ(run_command("/bin/echo", {"; exit 7"}), 0);
}

// A child process started from `executable` with `arguments`.
class Child {
 public:
  // argv[0] is `executable` unless `name` gives another.
  Child(const std::string& executable, std::vector<std::string> arguments, const std::string& name = {}) {
    // Lets a process show a different argv[0] from the file it runs.
    arguments.insert(arguments.begin(), name.empty() ? executable : name);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // pid_ stays -1 on failure, which running() and the destructor check.
    if (::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // Any child not yet reaped is killed and waited for, so no process outlives the test.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The signal that ended it within a bound, 0 when it still runs.
  int ended_by(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // -1 means the child exited normally rather than by a signal.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }
  // Signal 0 only probes whether the pid exists. An exited but unreaped child still counts as
  // running.
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST_F(LegacyCleanupFiles, OnlyTheExactLegacyExecutableIsSignalled) {
  // Only real-uid-0 processes are signalled, so the children must be root's.
  if (::geteuid() != 0) GTEST_SKIP() << "the legacy processes are root's";
  // The legacy engine, a copy of it elsewhere, and a process whose command line names it.
  fs::create_directories(at(kLegacyDirectory));
  fs::create_directories(at("/other"));
  // Both copies run sleep, but from different paths.
  fs::copy_file("/bin/sleep", at(kLegacyEngine));
  fs::copy_file("/bin/sleep", at("/other/sing-box"));
  ::chmod(at(kLegacyEngine).c_str(), 0755);
  ::chmod(at("/other/sing-box").c_str(), 0755);
  touch(kLegacyControlTool);

  Child legacy(at(kLegacyEngine), {"300"});
  Child copy(at("/other/sing-box"), {"300"});
  // Its command line reads like the legacy engine's run command; its executable is not the legacy one.
  Child named("/bin/sleep", {"300"}, at(kLegacyEngine).string() + " run");
  // Let each child finish its exec before the scan.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<std::string> logged;
  LegacyCleanup cleanup;
  cleanup.root = root_.string();
  cleanup.run = [](const std::string&, const std::vector<std::string>&) {};
  // Exactly one process matches. The copy has another path, and the named child's executable
  // resolves to /bin/sleep.
  cleanup.stop_processes = [](const std::string& path) { EXPECT_EQ(stop_processes_by_executable(path), 1); };
  const auto removed = cleanup.perform();
  // The control tool and the engine are deleted. No unit file was created.
  EXPECT_EQ(removed.size(), 2u);
  // The 20-second bound covers a slow scan and signal delivery.
  EXPECT_EQ(legacy.ended_by(std::chrono::seconds(20)), SIGTERM);
  EXPECT_TRUE(copy.running());
  EXPECT_TRUE(named.running());
}

TEST_F(LegacyCleanupFiles, DaemonStepLogsTheCountOnlyAsRoot) {
  touch(kLegacyUnitFile);
  std::vector<std::string> logged;
  const auto log = [&](const std::string& line) { logged.push_back(line); };
  // Uid 1000 returns 0 and leaves the file in place.
  EXPECT_EQ(remove_legacy_vpn(1000, log, root_.string()), 0u);
  EXPECT_TRUE(logged.empty());
  EXPECT_TRUE(fs::exists(at(kLegacyUnitFile))) << "another user's daemon touches nothing";
  EXPECT_EQ(remove_legacy_vpn(0, log, root_.string()), 1u);
  EXPECT_EQ(logged, std::vector<std::string>{"Removed 1 legacy Quorvelin VPN files"});
  // The second root run finds nothing, so it logs nothing.
  EXPECT_EQ(remove_legacy_vpn(0, log, root_.string()), 0u);
  EXPECT_EQ(logged.size(), 1u) << "no line when nothing was deleted";
}

}  // namespace
}  // namespace qv::helper::cleanup

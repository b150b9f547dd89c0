// What a test makes outside itself goes even when the test does not end on
// its own: killed the way ctest kills a test at its time limit (SIGKILL, no
// destructor runs), its namespace, its user and the user's scratch home are
// removed once it has gone; and the sweep at a run's start removes what
// ended makers left, never what a running one still holds.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "helper/service/tests/daemon_process.h"
#include "netns/netns.h"

namespace {

using qc::testing::run_command;
using qv::helper::testing::Child;
using qv::helper::testing::ChildOptions;

bool namespace_exists(const std::string& name) { return ::access(("/run/netns/" + name).c_str(), F_OK) == 0; }
bool user_exists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }
bool path_exists(const std::string& path) { return std::filesystem::exists(path); }

// Whether a watcher for `owner` still runs: the process whose command line
// is the sweep's with "--owner <owner>".
bool watcher_running(pid_t owner) {
  const std::string wanted = std::string("--owner") + '\0' + std::to_string(owner) + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string line = text.str();
    if (line.find("sweep_leftovers.py") != std::string::npos && line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// A process id that no process holds now: a child that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

int sweep() { return run_command("/usr/bin/python3 -B " QV_SWEEP_LEFTOVERS); }

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  }
};

TEST_F(Leftovers, AKilledTestsNamespaceUserAndHomeGoOnceItHasGone) {
  ChildOptions options;
  options.pipes = true;
  Child maker({QV_LEFTOVERS_MAKER}, options);
  std::istringstream made(maker.ask("go", std::chrono::seconds(300)));
  std::string ns, user, scratch;
  made >> ns >> user >> scratch;
  ASSERT_FALSE(scratch.empty()) << "the maker made nothing";
  ASSERT_TRUE(namespace_exists(ns));
  ASSERT_TRUE(user_exists(user));
  ASSERT_TRUE(path_exists(scratch));

  maker.signal(SIGKILL);
  ASSERT_TRUE(maker.wait(std::chrono::seconds(60)).has_value());
  // The watcher's work is done once it has ended; however long that takes on
  // a busy machine (the test's own limit stands behind this).
  while (watcher_running(maker.pid())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(namespace_exists(ns)) << ns;
  EXPECT_FALSE(user_exists(user)) << user;
  EXPECT_FALSE(path_exists(scratch)) << scratch;
}

TEST_F(Leftovers, TheSweepRemovesWhatEndedMakersLeftAndNothingOfRunningOnes) {
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getpid());
  struct Made {
    std::string ns, user, scratch;
    bool stays;
  };
  Made cases[] = {
      {"qvtest" + dead + "x0", "qvtest" + dead + "x0", "", false},
      {"qvtest" + alive + "x900", "qvtest" + alive + "x900", "", true},
      // Not named the way tests name what they make (a user named by an
      // older test with a random number has no "x<n>"): never the sweep's.
      {"qvother" + dead + "x0", "qvshell" + dead, "", true},
  };
  for (Made& c : cases) {
    ASSERT_EQ(run_command("ip netns add " + c.ns), 0) << c.ns;
    char pattern[] = "/tmp/qv-leftovers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    c.scratch = pattern;
    ASSERT_EQ(run_command("useradd -M -N -d " + c.scratch + "/home -s /usr/sbin/nologin " + c.user), 0) << c.user;
  }
  EXPECT_EQ(sweep(), 0);
  for (const Made& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(namespace_exists(c.ns), c.stays);
    EXPECT_EQ(user_exists(c.user), c.stays);
    EXPECT_EQ(path_exists(c.scratch), c.stays);
    run_command("ip netns del " + c.ns);
    run_command("userdel " + c.user);
    std::filesystem::remove_all(c.scratch);
  }
}

}  // namespace

// What a program the application starts receives: descriptors 0, 1 and 2 and
// nothing else the application holds, whichever way it is started. A new
// version inherits the update lock from the script that started it (fd 9,
// not close-on-exec); a browser or installer it starts must not keep it.
// Nor what the application's own signals are: started with hang-ups ignored
// (under nohup), it still gives its update script a hang-up it can trap.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/backend/daemon/helper_installer.h"
#include "app/backend/files/process.h"
#include "app/backend/system/system_commands.h"
#include "app/backend/updates/installed_update.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReportProgram = QV_DESCRIPTOR_REPORT_PROGRAM;
constexpr int kUpdateLock = 9;  // where the update script's lock reaches the application

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void wait_child(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A detached child is reap_later's: wait until it has ended, leaving it unreaped.
void wait_for_the_detached_child() {
  siginfo_t ended{};
  while (::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  reap_later(ended.si_pid);
}

class ChildDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-child-fds-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The lock as the script hands it on: locked, inherited across exec.
    const int lock = ::open((dir_ / "update.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::dup2(lock, kUpdateLock), kUpdateLock);
    ::close(lock);
    ASSERT_EQ(::flock(kUpdateLock, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socket_), 0);
    setenv("QV_DESCRIPTOR_REPORT", (dir_ / "report").c_str(), 1);
    setenv("QV_SIGNAL_REPORT", (dir_ / "signals").c_str(), 1);
    // Hang-ups ignored as under nohup, terminations blocked in the starting thread.
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignored, &hang_up_before_), 0);
    sigset_t terminations;
    sigemptyset(&terminations);
    sigaddset(&terminations, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminations, &mask_before_), 0);
  }
  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
    ::sigaction(SIGHUP, &hang_up_before_, nullptr);
    unsetenv("QV_SIGNAL_REPORT");
    unsetenv("QV_DESCRIPTOR_REPORT");
    ::close(kUpdateLock);
    ::close(socket_[0]);
    ::close(socket_[1]);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  int socket_[2] = {-1, -1};
  struct sigaction hang_up_before_ {};
  sigset_t mask_before_{};
};

TEST_F(ChildDescriptors, EveryWayTheApplicationStartsAProgramPassesOnlyTheStandardOnesAndTheSignalsOwnActions) {
  // The clipboard tool is looked up in PATH.
  fs::create_directory(dir_ / "bin");
  fs::create_symlink(kReportProgram, dir_ / "bin/xclip");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  struct Case {
    const char* how;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"its own standard descriptors",
       [] {
         const StartedProgram started = start_program({.program = kReportProgram});
         ASSERT_EQ(started.error, 0);
         wait_child(started.pid);
       }},
      {"/dev/null and a pipe in their place",
       [] {
         int out[2];
         ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
         const StartedProgram started = start_program({.program = kReportProgram,
                                                       .in = ChildStream::null(),
                                                       .out = ChildStream::from(out[1]),
                                                       .err = ChildStream::null(),
                                                       .search_path = false});
         ::close(out[1]);
         ::close(out[0]);
         ASSERT_EQ(started.error, 0);
         wait_child(started.pid);
       }},
      {"a captured run", [] { EXPECT_TRUE(run_capture(kReportProgram, {}).ok); }},
      {"a detached program (the browser for a link)",
       [] {
         ASSERT_EQ(spawn_detached(kReportProgram, {}), "");
         wait_for_the_detached_child();
       }},
      {"the clipboard tool", [] { system::copy_to_clipboard("text"); }},
      {"pkexec for the daemon's installer",
       [] { daemon::run_installer({.pkexec = kReportProgram, .installer = "installer"}); }},
      {"pkexec for the update installer",
       [this] { EXPECT_TRUE(updates::start_root_installer(kReportProgram, "installer", dir_, ::getpid()).started); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove(dir_ / "report");
    fs::remove(dir_ / "signals");
    c.start();
    EXPECT_EQ(read_file(dir_ / "report"), "0 1 2\n")
        << "fd " << kUpdateLock << " is the update lock, " << socket_[0] << " and " << socket_[1] << " a socket";
    EXPECT_EQ(read_file(dir_ / "signals"), "ignored:; blocked:\n") << "1 is SIGHUP, 15 SIGTERM";
  }
  setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace qv::app

#include "support/leftovers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace qv::testing {

void remove_leftovers_when_this_process_ends() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::geteuid() != 0) return;
    // The watcher reads the pipe until its end: this process holds the only
    // writing end (closed on exec, so children never hold it), and the kernel
    // closes it when this process ends, however it ends.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const std::string owner = std::to_string(::getpid());
    const char* argv[] = {"/usr/bin/python3", QV_SWEEP_LEFTOVERS, "--owner", owner.c_str(), nullptr};
    // Forked twice, so the watcher is nobody's child here (a test that waits
    // for all its children never waits for it); only async-signal-safe calls
    // until the exec, as other threads may hold locks.
    const pid_t middle = ::fork();
    if (middle == 0) {
      if (::fork() != 0) ::_exit(0);
      ::setsid();  // out of the test's process group and its signals
      ::dup2(ends[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // Nothing else of the test's stays open in it (a TUN device would live on).
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(ends[0]);
    if (middle > 0) ::waitpid(middle, nullptr, 0);
    // ends[1] stays open for the life of the process on purpose.
  });
}

}  // namespace qv::testing

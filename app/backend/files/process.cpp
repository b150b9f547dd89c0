/*
 * Starts child processes with posix_spawn, mapping the three standard streams, closing descriptors
 * from 3 upward, and resetting signal dispositions and the signal mask. run_capture builds on
 * start_program to collect a program's output under a time limit. spawn_detached also builds on
 * it, but leaves the exit status to reap_later. reap_later keeps a list of unreaped pids that
 * persists across calls, guarded by a function-local mutex. Failures are reported as error numbers
 * from start_program and as texts from the other functions.
 */
#include "app/backend/files/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/backend/files/text.h"
#include "kit/unicode_space.h"

extern char** environ;

namespace qv::app {
namespace {

using Clock = std::chrono::steady_clock;
// 4 MiB; a whole chunk is appended while below the limit, so up to 4095 bytes more can be kept.
// Reading continues past it so the child never blocks on a full pipe.
constexpr size_t kMaxCapture = 4u << 20;

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void wait_for(pid_t pid) {
  int status = 0;
  // Only EINTR retries; any other error ends the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

StartedProgram start_program(const ProgramStart& start) {
  posix_spawn_file_actions_t actions;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return {-1, e};
  int e = 0;
  const ChildStream* streams[] = {&start.in, &start.out, &start.err};
  // Slot 0 is stdin and 1–2 are stdout and stderr: a null stream opens /dev/null read-only for
  // input and write-only for output, an inherited stream adds nothing, and any other stream is
  // dup2'd onto the slot. The first nonzero error number skips every later step.
  for (int slot = 0; slot < 3 && e == 0; ++slot) {
    const ChildStream& s = *streams[slot];
    if (s.is_null()) {
      e = posix_spawn_file_actions_addopen(&actions, slot, "/dev/null", slot == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (!s.is_inherited()) {
      e = posix_spawn_file_actions_adddup2(&actions, s.fd(), slot);
    }
  }
  // After the dup2s: nothing from 3 up goes with the child.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  // has_attributes records whether init succeeded, so destroy runs only then.
  const bool has_attributes = e == 0 && (e = posix_spawnattr_init(&attributes)) == 0;
  if (has_attributes) {
    // Every signal's own action, none blocked: not what this process inherited.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    e = posix_spawnattr_setsigdefault(&attributes, &all);
    if (e == 0) e = posix_spawnattr_setsigmask(&attributes, &none);
    if (e == 0) {
      e = posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
  }
  pid_t pid = -1;
  if (e == 0) {
    auto argv = argv_of(start.program, start.args);
    // search_path selects posix_spawnp, which looks the program up in PATH.
    e = start.search_path ? posix_spawnp(&pid, start.program.c_str(), &actions, &attributes, argv.data(), environ)
                          : posix_spawn(&pid, start.program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  if (has_attributes) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return {-1, e};
  return {pid, 0};
}

void start_as_start_program_does() {
  // Applies to the calling process the preparation start_program gives its children: descriptors
  // from 3 are marked close-on-exec, dispositions are set to default and no signal is blocked. The
  // fallback loop reaches only descriptor 65535.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // kernels before 5.11
  }
  struct sigaction own {};
  own.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &own, nullptr);  // some cannot be set: fine
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

CaptureResult run_capture(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit) {
  int out_pipe[2], err_pipe[2];
  // The pipes are close-on-exec, so the parent's read ends do not leak into the child; dup2 gives
  // the child a copy without that flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return {false, program + " 执行失败：" + std::strerror(errno)};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return {false, program + " 执行失败：" + std::strerror(e)};
  }
  const StartedProgram started = start_program({.program = program,
                                                .args = args,
                                                .in = ChildStream::null(),
                                                .out = ChildStream::from(out_pipe[1]),
                                                .err = ChildStream::from(err_pipe[1])});
  // The parent's write ends must close here; otherwise the reads would never see end of file and
  // the loop would run until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (started.error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return {false, program + " 执行失败：" + std::strerror(started.error)};
  }
  const pid_t pid = started.pid;

  std::string out, err;
  const auto deadline = Clock::now() + time_limit;
  bool timed_out = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // Each poll waits at most one second so the deadline is rechecked; an error other than EINTR
    // ends the loop, and the ends still open are closed below.
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (sinks[i]->size() < kMaxCapture) sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // On timeout the child is killed and reaped, and its output is discarded.
  if (timed_out) {
    kill(pid, SIGKILL);
    wait_for(pid);
    return {false, program + " 执行超时"};
  }
  // Output closed; the exit itself gets the rest of the time limit.
  for (;;) {
    // The exit is polled every 10 ms against the same deadline.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return {false, program + " 返回失败"};
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      wait_for(pid);
      return {false, program + " 执行超时"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Standard output wins, and standard error is used only when stdout is empty. For example, exit
  // 0 with no output gives {true, ""}, while exit 1 with stderr "no such file" gives {false, "no
  // such file"}.
  std::string text(qc::kit::trim_unicode_space(utf8_lossy(out.empty() ? err : out)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, std::move(text)};
  if (!text.empty()) return {false, std::move(text)};
  return {false, program + " 返回失败"};
}

std::string spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  const StartedProgram started = start_program({.program = program, .args = args});
  if (started.error != 0) return std::strerror(started.error);
  // The child is not waited for here; reap_later also collects earlier children that have since
  // exited.
  reap_later(started.pid);
  return {};
}

void reap_later(pid_t pid) {
  static std::mutex mutex;
  static std::vector<pid_t> children;  // guarded by mutex
  std::lock_guard lock(mutex);
  // Only positive pids are added, so reap_later(0) just sweeps. A pid leaves the list once waitpid
  // reaps it or reports an error such as ECHILD.
  if (pid > 0) children.push_back(pid);
  std::erase_if(children, [](pid_t child) {
    int status = 0;
    pid_t waited;
    do {
      waited = waitpid(child, &status, WNOHANG);
    } while (waited < 0 && errno == EINTR);
    return waited != 0;  // reaped, or no longer ours to wait for
  });
}

}  // namespace qv::app

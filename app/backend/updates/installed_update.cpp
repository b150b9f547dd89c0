/*
 * Finds the installed application directory and runs its root-owned installer through pkexec,
 * watching the installer's standard output through a pipe. installed_app_dir accepts the running
 * executable's directory only when the directory and the installer inside it are root-owned and
 * reached without following a link. start_root_installer waits until a line equal to
 * kInstallerReady appears, the pipe closes, or kPromptBound passes. In the ready and timeout cases
 * the child is handed to reap_later; only when the pipe closes is it waited for here, and its
 * status and last printed line become the refusal text.
 */
#include "app/backend/updates/installed_update.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/backend/files/process.h"

namespace qv::app::updates {

namespace fs = std::filesystem;

namespace {

// Long enough for a person to answer the authorisation prompt.
constexpr std::chrono::minutes kPromptBound{10};

// Retries waitpid on EINTR. A normal exit gives its status, a signal gives 128 plus its number
// (SIGKILL, 9, gives 137), and anything else, including a failed wait, gives -1.
int wait_child(pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A line the installer printed always wins. Otherwise 126 and 127 are pkexec's statuses for a
// dismissed dialog and a denied authorisation, and any other status, such as 1, becomes
// "安装程序退出（1）".
std::string refusal_text(int status, const std::string &said) {
  if (!said.empty()) return said;
  if (status == 126) return "管理员授权已取消";
  if (status == 127) return "管理员授权被拒绝";
  return "安装程序退出（" + std::to_string(status) + "）";
}

}  // namespace

// Both checks use lstat, so a symlinked installer or directory is rejected rather than followed.
std::optional<fs::path> installed_app_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || exe.filename() != "quorvelin") return std::nullopt;
  const fs::path dir = exe.parent_path();
  struct stat st;
  const fs::path installer = dir / kRootInstallerName;
  if (::lstat(installer.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return std::nullopt;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return std::nullopt;
  return dir;
}

RootInstall start_root_installer(const std::string &pkexec, const fs::path &installer, const fs::path &staging,
                                 pid_t pid) {
  RootInstall out;
  int pipe_fds[2];
  // Our write end is closed right after the spawn, so EOF arrives only once the installer and
  // anything holding its standard output have let go of it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  const StartedProgram started = start_program({.program = pkexec,
                                                .args = {installer.string(), staging.string(), std::to_string(pid)},
                                                .in = ChildStream::null(),
                                                .out = ChildStream::from(pipe_fds[1]),
                                                .search_path = false});
  ::close(pipe_fds[1]);
  if (started.error != 0) {
    ::close(pipe_fds[0]);
    out.error = std::strerror(started.error);
    return out;
  }
  const pid_t child = started.pid;
  out.started = true;

  // Lines until "ready" or the end; the last other line is the installer's refusal.
  std::string text;
  bool ready = false, closed = false;
  const auto deadline = std::chrono::steady_clock::now() + kPromptBound;
  // Output past 64 KiB ends the loop with neither ready nor closed set, so it is reported as a
  // timeout.
  while (!ready && text.size() < 65536) {
    // The remaining time is recomputed on every pass, so retries after EINTR never push the
    // deadline back.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{pipe_fds[0], POLLIN, 0};
    const int polled = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char chunk[1024];
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
    // Each pass rescans every complete line from the start of the buffer. A final line without its
    // newline is not compared until the newline arrives, and only a line exactly equal to
    // kInstallerReady counts.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      if (text.compare(start, end - start, kInstallerReady) == 0) ready = true;
    }
  }
  // Closing our end tells an installer that was not ready yet that nobody waits for it.
  ::close(pipe_fds[0]);
  // Once ready, the installer waits for this process to exit, so it cannot be waited for here.
  if (ready) {
    reap_later(child);
    out.ok = true;
    return out;
  }
  if (!closed) {
    reap_later(child);
    out.error = "等待管理员授权超时";
    return out;
  }
  const int status = wait_child(child);
  std::string said;
  // Takes the last non-empty line. For "checking\nno space\n\n", last points at the final 'e',
  // begin is the newline before "no", and the resize trims the trailing newlines, leaving "no
  // space".
  if (const size_t last = text.find_last_not_of('\n'); last != std::string::npos) {
    const size_t begin = text.rfind('\n', last);
    said = text.substr(begin == std::string::npos ? 0 : begin + 1);
    said.resize(said.find_last_not_of('\n') + 1);
  }
  out.error = refusal_text(status, said);
  // Both conditions are needed: status 3 alone, with nothing printed, is not treated as a refusal
  // about the location.
  out.refused_where_installed = status == kInstallerRefusedWhereInstalled && !said.empty();
  return out;
}

}  // namespace qv::app::updates

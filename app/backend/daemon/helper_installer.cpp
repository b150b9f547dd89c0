/*
 * Runs pkexec with the installer as a child process and turns how it ended into an exit status.
 * InstallerRun keeps child_ and cancelled_ under one mutex, so cancel() on another thread can stop
 * a run from starting or send SIGTERM to a child being waited on. install_failure_text splits that
 * status into an authorisation part and an installation part.
 */
#include "app/backend/daemon/helper_installer.h"

#include <sys/wait.h>

#include <csignal>

#include <cerrno>

#include "app/backend/files/process.h"

namespace qv::app::daemon {

InstallOutcome InstallerRun::run(const InstallerPaths& paths) {
  InstallOutcome outcome;
  pid_t pid = -1;
  {
    std::lock_guard lock(mutex_);
    // Cancelled before the start, the run returns the default outcome, whose exit_status is -1.
    if (cancelled_) return outcome;
    const StartedProgram started =
        start_program({.program = paths.pkexec, .args = {paths.installer}, .search_path = false});
    if (started.error != 0) return outcome;
    pid = started.pid;
    child_ = pid;
  }
  // Wait for the end without reaping, so cancel() never signals a number that
  // has already gone to another process.
  siginfo_t ended{};
  // With WNOWAIT the ended child stays unreaped, so its pid cannot be reused while child_ still
  // names it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  pid_t waited;
  {
    std::lock_guard lock(mutex_);
    // child_ is cleared under the lock before reaping, so a concurrent cancel() either finds the
    // zombie or finds -1.
    child_ = -1;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
  }
  if (waited != pid) return outcome;
  if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A death by signal maps to 128 plus the signal; SIGTERM (15) from cancel() gives 143.
    outcome.exit_status = 128 + WTERMSIG(status);
  }
  return outcome;
}

void InstallerRun::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (child_ > 0) ::kill(child_, SIGTERM);
}

InstallOutcome run_installer(const InstallerPaths& paths) {
  InstallerRun run;
  return run.run(paths);
}

std::string install_failure_text(const InstallOutcome& outcome) {
  int authorisation = 0;
  long installation = 0;
  // For example, 127 gives "127/0", an installer exit of 3 gives "0/3", and -1 gives "-1/0".
  if (outcome.exit_status == 127 || outcome.exit_status < 0) {
    authorisation = outcome.exit_status;
  } else {
    installation = outcome.exit_status;
  }
  return "VPN 设置未完成，请重试（" + std::to_string(authorisation) + "/" + std::to_string(installation) + "）";
}

}  // namespace qv::app::daemon

#include "app/backend/daemon/helper_installer.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace qv::app::daemon {

InstallOutcome run_installer(const InstallerPaths& paths) {
  InstallOutcome outcome;
  std::string program = paths.pkexec;
  std::string installer = paths.installer;
  char* argv[] = {program.data(), installer.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return outcome;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return outcome;
  if (WIFEXITED(status)) {
    outcome.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.exit_status = 128 + WTERMSIG(status);
  }
  return outcome;
}

std::string install_failure_text(const InstallOutcome& outcome) {
  int authorisation = 0;
  long installation = 0;
  if (outcome.exit_status == 127 || outcome.exit_status < 0) {
    authorisation = outcome.exit_status;
  } else {
    installation = outcome.exit_status;
  }
  return "VPN 设置未完成，请重试（" + std::to_string(authorisation) + "/" + std::to_string(installation) + "）";
}

}  // namespace qv::app::daemon

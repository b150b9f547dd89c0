#pragma once
// Installs or upgrades the helper daemon with the administrator's consent:
// pkexec runs the root-owned installer, both at fixed paths and with fixed
// arguments (nothing from the request reaches the command line).

#include <sys/types.h>

#include <mutex>
#include <string>

namespace qv::app::daemon {

struct InstallerPaths {
  std::string pkexec = "/usr/bin/pkexec";
  std::string installer = "/opt/quorvelin/libexec/quorvelin-helper-install";
};

struct InstallOutcome {
  // pkexec's status: 126 the dialog was dismissed, 127 authorisation failed,
  // otherwise the installer's own exit status; -1 when pkexec could not start.
  int exit_status = -1;
  bool succeeded() const { return exit_status == 0; }
  bool cancelled() const { return exit_status == 126; }
};

// One run of pkexec, which may wait for the administrator for as long as the
// prompt stays open. run() blocks until pkexec ends, so it runs off the
// controller's thread; cancel() (from any thread) ends a run that is waiting,
// or keeps one that has not begun from starting, so its owner can join it.
class InstallerRun {
 public:
  InstallOutcome run(const InstallerPaths& paths);
  void cancel();

 private:
  std::mutex mutex_;
  pid_t child_ = -1;
  bool cancelled_ = false;
};

// Blocks until pkexec ends; run it off the controller's thread.
InstallOutcome run_installer(const InstallerPaths& paths);

// The failure text for a finished installation that neither succeeded nor was
// cancelled: "VPN 设置未完成，请重试（<authorisation>/<installation>）", with the
// authorisation status (pkexec's own refusal, else 0) and the installer's status.
std::string install_failure_text(const InstallOutcome& outcome);

}  // namespace qv::app::daemon

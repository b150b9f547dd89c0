#pragma once
// Removes what the previous generation of the VPN left on the machine (a
// sing-box service driven by a control tool under /opt/HalvoMac), once per
// daemon start, before the daemon listens. Nothing here can stop the daemon:
// every failure is ignored, and the only trace is one log line with the
// number of files deleted.
//
// Processes are never ended by a name or command-line pattern: only processes
// of the real user root whose executable resolves exactly to the legacy
// sing-box path are signalled, each through a pidfd.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qv::helper::cleanup {

// Relative to the cleanup's root, in this order.
inline constexpr const char* kLegacyUnitFile = "/etc/systemd/system/com.halvoran.cloud.singbox.service";
inline constexpr const char* kLegacyControlTool = "/opt/HalvoMac/HalvoMacCtl";
inline constexpr const char* kLegacyEngine = "/opt/HalvoMac/sing-box";
inline constexpr const char* kLegacyDirectory = "/opt/HalvoMac";
// The fixed command that stops and disables the legacy unit (never prefixed).
inline constexpr const char* kSystemctl = "/usr/bin/systemctl";
inline constexpr const char* kLegacyUnit = "com.halvoran.cloud.singbox.service";

struct LegacyCleanup {
  // Put in front of every path ("/" in the daemon: the paths as they are).
  std::string root = "/";
  // Runs one command to completion; failures are swallowed.
  std::function<void(const std::string& executable, const std::vector<std::string>& arguments)> run;
  // Ends the processes whose executable is exactly this path.
  std::function<void(const std::string& executable_path)> stop_processes;

  // Returns the paths it deleted, in table order.
  std::vector<std::string> perform() const;

 private:
  std::string path(const char* relative) const;
};

// Starts the executable with the arguments (no shell, output to /dev/null) and
// waits at most `limit`, then kills it. Returns the exit status, -1 when it
// could not start or was killed.
int run_command(const std::string& executable, const std::vector<std::string>& arguments,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends SIGTERM through a pidfd to every process of real user 0 whose
// /proc/<pid>/exe resolves exactly to `executable_path`. Returns how many.
int stop_processes_by_executable(const std::string& executable_path, const std::string& proc = "/proc");

// The daemon's step: nothing unless `real_uid` is 0; otherwise the cleanup on
// "/" with the runners above, and "Removed <n> legacy Quorvelin VPN files"
// through `log` when something was deleted. Returns the count. `root` is for tests.
std::size_t remove_legacy_vpn(uid_t real_uid, const std::function<void(const std::string&)>& log,
                              const std::string& root = "/");

}  // namespace qv::helper::cleanup

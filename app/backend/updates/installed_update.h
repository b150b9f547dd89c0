// Updates of the installed application: the root-owned directory
// (/opt/quorvelin) is replaced by the installed product's own installer,
// started through pkexec by its absolute path with the staging directory and
// this process's id and nothing else. The installer checks everything again
// as root from its own copy, says "ready" on its standard output once it
// holds a verified tree, and from then on waits for this process to exit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::app::updates {

// What the staging directory holds for the installer, and where the installer
// lies in the installed directory.
inline constexpr const char *kStagedPackage = "HalvoMac.zip";
inline constexpr const char *kStagedSignature = "HalvoMac.zip.sig";
inline constexpr const char *kRootInstallerName = "libexec/quorvelin-update-install";
// The line the installer prints once it holds a verified copy of the package.
inline constexpr const char *kInstallerReady = "ready";
// The installer's exit status when it refuses because of where the
// application lives (its file system cannot exchange two folders in one
// step): trying again there can only be refused again. Other refusals end
// with 1.
inline constexpr int kInstallerRefusedWhereInstalled = 3;

// The installed application directory the running executable belongs to:
// <dir>/quorvelin with a root-owned <dir>/libexec/quorvelin-update-install;
// none otherwise.
std::optional<std::filesystem::path> installed_app_dir();

struct RootInstall {
  bool ok = false;
  bool started = false;  // pkexec ran (false: it could not be started at all)
  std::string error;     // why the installation did not go ahead
  bool refused_where_installed = false;  // the installer refused because of where the application lives
};

// Runs `pkexec installer staging pid` and waits until the installer is ready
// (ok) or has ended: a dismissed or refused authorisation, or the installer's
// own refusal (the line it printed).
RootInstall start_root_installer(const std::string &pkexec, const std::filesystem::path &installer,
                                 const std::filesystem::path &staging, pid_t pid);

}  // namespace qv::app::updates

// Build settings of application updates: the two download domains a full
// package URL may name, and the Ed25519 public key that signs packages. Tests
// hand in their own policy (their key, their install directory).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qv::app::updates {

inline constexpr const char *kRunningVersion = "1.0.106";
inline constexpr const char *kManifestPath = "/mac/latest-macos.json";
inline constexpr const char *kBundleIdentifier = "com.halvoran.cloud.macos";

struct UpdatePolicy {
  std::array<std::string, 2> allowed_domains;
  std::string signing_public_key_hex;  // 32 bytes, hex
  // The installed application directory; none: found from the running executable.
  std::optional<std::filesystem::path> install_dir;
  // The process the installer waits for; 0: this process.
  pid_t wait_for_pid = 0;
  // The root-owned installed application directory; none: found from the
  // running executable.
  std::optional<std::filesystem::path> installed_dir;
  // What asks for administrator rights to run the installed layout's installer.
  std::string pkexec = "/usr/bin/pkexec";
};

UpdatePolicy default_update_policy();
// Test builds: replace the policy the commands use (nullopt restores it).
void set_update_policy_for_tests(std::optional<UpdatePolicy> policy);
UpdatePolicy current_update_policy();

// The self-contained installation the running executable belongs to:
// <dir>.app/bin/quorvelin gives <dir>.app; none when not inside one.
std::optional<std::filesystem::path> current_app_bundle();

}  // namespace qv::app::updates

#pragma once
// The daemon's configuration file: which application binary may talk to it.
//
//   # comment
//   application = /opt/quorvelin/quorvelin
//
// One "key = value" per line. The file must be a regular file owned by root and
// not writable by group or others; "application" is required. Optional keys
// move what the daemon touches (packaging and tests): "resolv_conf",
// "resolver_bus" (a D-Bus address; empty: the system bus),
// "runtime_directory" and "state_root" (put in front of /var/lib/quorvelin).
// Paths must be absolute. Unknown
// keys are refused, so a typo cannot silently leave a setting out.

#include <optional>
#include <string>

namespace qv::helper {

inline constexpr const char* kDefaultConfigPath = "/etc/quorvelin/helper.conf";

struct DaemonConfig {
  std::string application;
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolver_bus;
  // The daemon's runtime directory. Earlier builds kept the resolver's backup
  // here; one still found here is put back at start.
  std::string runtime_directory = "/run/quorvelin";
  // Put in front of /var/lib/quorvelin, where the installed rule pack and the
  // backups of changed system files live.
  std::string state_root;
};

// The configuration, or nullopt with `error` set to an English reason.
std::optional<DaemonConfig> load_daemon_config(const std::string& path, std::string& error,
                                               bool require_root_owner = true);

}  // namespace qv::helper

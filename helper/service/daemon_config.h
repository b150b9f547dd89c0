#pragma once
// The daemon's configuration file: which application binary may talk to it.
//
//   # comment
//   application = /opt/quorvelin/quorvelin
//
// One "key = value" per line. The file must be a regular file owned by root and
// not writable by group or others; "application" must be an absolute path.
// Unknown keys are refused, so a typo cannot silently leave a setting out.

#include <optional>
#include <string>

namespace qv::helper {

inline constexpr const char* kDefaultConfigPath = "/etc/quorvelin/helper.conf";

struct DaemonConfig {
  std::string application;
};

// The configuration, or nullopt with `error` set to an English reason.
std::optional<DaemonConfig> load_daemon_config(const std::string& path, std::string& error,
                                               bool require_root_owner = true);

}  // namespace qv::helper

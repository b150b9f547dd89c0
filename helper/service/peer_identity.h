#pragma once
// Who is on the other end of an accepted helper connection. Only the installed
// application, run by a normal user, may talk to the daemon: the peer's user id
// must be at least UID_MIN, and the peer process must be running the configured
// application binary, which only root or that user may change.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qv::helper {

struct PeerIdentity {
  uint32_t euid = 0;
  pid_t pid = 0;
  // The peer runs the configured application binary (see is_allowed_executable).
  bool allowed_executable = false;
};

// UID_MIN of login.defs; 1000 when the file or the line is missing or unusable.
uint32_t uid_min_from_login_defs(const std::string& path = "/etc/login.defs");

// True when `exe_link` (the peer's /proc/<pid>/exe) names `allowed_path` and
// is the same file, a regular file owned by root or by `uid` and not writable by
// others.
bool is_allowed_executable(const std::string& exe_link, const std::string& allowed_path, uint32_t uid);

// Reads SO_PEERCRED of a connected Unix socket and checks the peer's executable.
// Returns false when the credentials cannot be read.
bool read_peer_identity(int fd, const std::string& allowed_path, PeerIdentity& out);

}  // namespace qv::helper

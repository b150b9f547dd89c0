#pragma once
// Who is on the other end of an accepted helper connection. Only the installed
// application, run by a normal user, may talk to the daemon: the peer's user id
// must lie within UID_MIN..UID_MAX, and the peer process must be running the
// configured application binary, which only root or that user may change.
//
// The peer process is held by a descriptor of its /proc directory, opened once
// at accept (through the socket's pidfd where the kernel gives one, so a
// reused process id cannot stand in for it). Its executable is checked again
// through that descriptor at every request, so a process that passed the
// check and then ran another program is refused from then on.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qv::helper {

// The range of normal users' ids in login.defs: UID_MIN (default 1000, never
// 0) and UID_MAX (default 60000); ids outside it (root, system users,
// "nobody") are refused.
struct UidRange {
  uint32_t min = 1000;
  uint32_t max = 60000;
  bool contains(uint32_t uid) const { return uid >= min && uid <= max; }
};
UidRange uid_range_from_login_defs(const std::string& path = "/etc/login.defs");
uint32_t uid_min_from_login_defs(const std::string& path = "/etc/login.defs");

// True when the link `name` under `directory` (AT_FDCWD for a plain path; the
// peer's /proc/<pid> with "exe") names `allowed_path` and is the same file, a
// regular file owned by root or by `uid` and not writable by others.
bool is_allowed_executable_at(int directory, const char* name, const std::string& allowed_path, uint32_t uid);
bool is_allowed_executable(const std::string& exe_link, const std::string& allowed_path, uint32_t uid);

class PeerIdentity {
 public:
  PeerIdentity() = default;
  ~PeerIdentity();
  PeerIdentity(PeerIdentity&& other) noexcept;
  PeerIdentity& operator=(PeerIdentity&& other) noexcept;
  PeerIdentity(const PeerIdentity&) = delete;
  PeerIdentity& operator=(const PeerIdentity&) = delete;

  uint32_t euid = 0;
  pid_t pid = 0;
  // The peer ran the configured application binary when it was accepted.
  bool allowed_executable = false;

  // Whether the peer process still runs the configured binary (false once it
  // has ended or changed its program).
  bool runs_allowed_executable(const std::string& allowed_path) const;

 private:
  friend bool read_peer_identity(int fd, const std::string& allowed_path, PeerIdentity& out);
  int process_directory_ = -1;
};

// Reads the peer's credentials of a connected Unix socket, holds its process
// and checks its executable. Returns false when the credentials cannot be
// read (the peer then stays at uid 0, which is refused).
bool read_peer_identity(int fd, const std::string& allowed_path, PeerIdentity& out);

}  // namespace qv::helper

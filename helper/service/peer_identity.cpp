/*
 * Identifies the process behind an accepted Unix connection and checks that it runs the configured
 * executable. read_peer_identity takes the uid and pid from SO_PEERCRED, opens the peer's /proc
 * directory (tied to the connecting process through the socket's pidfd when the kernel gives one)
 * and records the executable check. PeerIdentity owns that directory descriptor and is move-only,
 * so exactly one object closes it. runs_allowed_executable repeats the check through the held
 * descriptor, so later requests keep looking at the same process. uid_range_from_login_defs
 * supplies the normal-user id range the server admits.
 */
#include "helper/service/peer_identity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <fstream>
#include <sstream>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace qv::helper {
namespace {

// The whole string must be a decimal number fitting uint32_t; "1000a" or "-1" fail.
bool parse_id(const std::string& text, uint32_t& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The peer's /proc directory. With the socket's pidfd the directory is known
// to belong to the very process that connected: it is opened first, then the
// pidfd must still name a live process (had it ended, its id could have been
// reused by the time the directory was opened).
int open_process_directory(int socket_fd, pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  // A kernel without this option makes getsockopt fail, and the directory is then used as opened.
  const bool have_pidfd =
      ::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd && pidfd >= 0;
  const int directory = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (have_pidfd) {
    // Signal 0 sends nothing; it only tests that the process still exists.
    const bool alive = ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
    ::close(pidfd);
    // The directory was opened before this test, so a live pidfd proves it belonged to the
    // connecting process.
    if (!alive && directory >= 0) {
      ::close(directory);
      return -1;
    }
  }
  // -1 when the open failed.
  return directory;
}

}  // namespace

// A missing file keeps the defaults 1000 and 60000; a later line for the same key overrides an
// earlier one.
UidRange uid_range_from_login_defs(const std::string& path) {
  UidRange range;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, number;
    // Lines starting with anything else, comments included, are skipped.
    if (!(words >> key) || (key != "UID_MIN" && key != "UID_MAX") || !(words >> number)) continue;
    uint32_t parsed = 0;
    if (!parse_id(number, parsed)) continue;
    // Root (0) is never a normal user, whatever the file says.
    if (key == "UID_MIN" && parsed > 0) range.min = parsed;
    // "UID_MAX 0" is ignored like "UID_MIN 0".
    if (key == "UID_MAX" && parsed > 0) range.max = parsed;
  }
  return range;
}

uint32_t uid_min_from_login_defs(const std::string& path) { return uid_range_from_login_defs(path).min; }

bool is_allowed_executable_at(int directory, const char* name, const std::string& allowed_path, uint32_t uid) {
  if (allowed_path.empty()) return false;
  char target[4096];
  // readlinkat does not terminate; n bytes are used, and a target of 4095 bytes or more is cut
  // short and fails to match.
  ssize_t n = ::readlinkat(directory, name, target, sizeof target - 1);
  if (n <= 0) return false;
  // A replaced or deleted binary reads as "<path> (deleted)" and fails here.
  if (std::string(target, static_cast<std::size_t>(n)) != allowed_path) return false;
  struct stat running {}, installed {};
  // fstatat follows the exe link to the running file; lstat does not follow, so a symlink at
  // allowed_path compares its own inode and fails.
  if (::fstatat(directory, name, &running, 0) != 0 || ::lstat(allowed_path.c_str(), &installed) != 0) return false;
  // Equal device and inode prove the link points to this very file, not another one later placed
  // at the same name.
  if (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino) return false;
  if (!S_ISREG(installed.st_mode)) return false;
  // uid is the peer's effective user id.
  if (installed.st_uid != 0 && installed.st_uid != uid) return false;
  return (installed.st_mode & S_IWOTH) == 0;
}

bool is_allowed_executable(const std::string& exe_link, const std::string& allowed_path, uint32_t uid) {
  return is_allowed_executable_at(AT_FDCWD, exe_link.c_str(), allowed_path, uid);
}

PeerIdentity::~PeerIdentity() {
  if (process_directory_ >= 0) ::close(process_directory_);
}

// The moved-from object gives up the descriptor, so it is closed once.
PeerIdentity::PeerIdentity(PeerIdentity&& other) noexcept
    : euid(other.euid), pid(other.pid), allowed_executable(other.allowed_executable),
      process_directory_(other.process_directory_) {
  other.process_directory_ = -1;
}

PeerIdentity& PeerIdentity::operator=(PeerIdentity&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before taking the other's.
    if (process_directory_ >= 0) ::close(process_directory_);
    euid = other.euid;
    pid = other.pid;
    allowed_executable = other.allowed_executable;
    process_directory_ = other.process_directory_;
    other.process_directory_ = -1;
  }
  return *this;
}

bool PeerIdentity::runs_allowed_executable(const std::string& allowed_path) const {
  // No directory (pid 0 or a failed open) always gives false.
  return process_directory_ >= 0 && is_allowed_executable_at(process_directory_, "exe", allowed_path, euid);
}

bool read_peer_identity(int fd, const std::string& allowed_path, PeerIdentity& out) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // A length other than the full struct also counts as unreadable.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return false;
  }
  out.euid = credentials.uid;
  out.pid = credentials.pid;
  // Pid 0 leaves the directory at -1, so allowed_executable ends up false.
  if (credentials.pid > 0) out.process_directory_ = open_process_directory(fd, credentials.pid);
  out.allowed_executable = out.runs_allowed_executable(allowed_path);
  return true;
}

}  // namespace qv::helper

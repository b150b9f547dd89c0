#include "helper/service/peer_identity.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace qv::helper {

uint32_t uid_min_from_login_defs(const std::string& path) {
  constexpr uint32_t kDefault = 1000;
  std::ifstream in(path);
  std::string line;
  uint32_t value = kDefault;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, number;
    if (!(words >> key) || key != "UID_MIN" || !(words >> number)) continue;
    uint32_t parsed = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    // Root (0) is never a normal user, whatever the file says.
    if (error == std::errc() && end == number.data() + number.size() && parsed > 0) value = parsed;
  }
  return value;
}

bool is_allowed_executable(const std::string& exe_link, const std::string& allowed_path, uint32_t uid) {
  if (allowed_path.empty()) return false;
  char target[4096];
  ssize_t n = ::readlink(exe_link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  // A replaced or deleted binary reads as "<path> (deleted)" and fails here.
  if (std::string(target, static_cast<std::size_t>(n)) != allowed_path) return false;
  struct stat running {}, installed {};
  if (::stat(exe_link.c_str(), &running) != 0 || ::lstat(allowed_path.c_str(), &installed) != 0) return false;
  if (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino) return false;
  if (!S_ISREG(installed.st_mode)) return false;
  if (installed.st_uid != 0 && installed.st_uid != uid) return false;
  return (installed.st_mode & S_IWOTH) == 0;
}

bool read_peer_identity(int fd, const std::string& allowed_path, PeerIdentity& out) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return false;
  }
  out.euid = credentials.uid;
  out.pid = credentials.pid;
  out.allowed_executable =
      credentials.pid > 0 &&
      is_allowed_executable("/proc/" + std::to_string(credentials.pid) + "/exe", allowed_path, credentials.uid);
  return true;
}

}  // namespace qv::helper

/*
 * Finds the daemon's listening Unix socket, either from socket activation's environment or by
 * binding one itself. activated_listener reads LISTEN_PID and LISTEN_FDS, clears them, and accepts
 * the single passed descriptor only when it is a listening Unix stream socket. Its result tells
 * "not activated" (nullopt, error untouched) apart from "activated but unusable" (nullopt with
 * error set), and the caller binds only in the first case. bind_listener vets the path and its
 * directory, then prepares the socket under a ".new" name and renames it into place.
 */
#include "helper/service/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qv::helper {
namespace {

// Socket activation passes its descriptors starting at 3, right after stdin, stdout and stderr.
constexpr int kFirstPassedFd = 3;

// Only text that is wholly a base-10 number passes; a null pointer (variable unset), an empty
// string or "12x" fail.
bool parse_number(const char* text, long& out) {
  if (!text) return false;
  const char* end = text + std::strlen(text);
  auto [stop, error] = std::from_chars(text, end, out);
  return error == std::errc() && stop == end;
}

// "/run/q/helper.sock" gives "/run/q"; "/helper.sock" and a path with no slash give "/".
std::string parent_directory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<int> activated_listener(std::string& error) {
  long pid = 0, count = 0;
  // Variables inherited from an activated parent name another pid and are ignored.
  const bool for_us = parse_number(std::getenv("LISTEN_PID"), pid) && pid == ::getpid();
  const bool has_count = parse_number(std::getenv("LISTEN_FDS"), count);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Not activated: error stays empty, so the caller falls back to binding.
  if (!for_us || !has_count) return std::nullopt;
  // Zero or two passed descriptors are both errors, e.g. "passed 2 sockets".
  if (count != 1) {
    error = "socket activation passed " + std::to_string(count) + " sockets, expected one";
    return std::nullopt;
  }
  int fd = kFirstPassedFd;
  int type = 0, domain = 0, listening = 0;
  // Reset before each getsockopt, which overwrites the length.
  socklen_t length = sizeof(int);
  bool usable = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  length = sizeof(int);
  usable = usable && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
  length = sizeof(int);
  usable = usable && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening == 1;
  if (!usable) {
    error = "the socket passed by socket activation is not a listening Unix stream socket";
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int bind_listener(const std::string& path, std::string& error) {
  sockaddr_un address{};
  // sun_path must also hold the terminating zero, hence >= is rejected.
  if (path.empty() || path[0] != '/' || path.size() >= sizeof address.sun_path) {
    error = "the socket path must be absolute and short enough for a Unix socket";
    return -1;
  }
  const std::string directory = parent_directory(path);
  // EEXIST is accepted; the lstat check below then vets whatever already exists.
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot create the socket directory";
    return -1;
  }
  struct stat info {};
  // lstat refuses a symlink to a directory; the owner must be the daemon's effective user.
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "the socket directory must be a real directory writable only by root";
    return -1;
  }
  // Only a stale socket is replaced; any other file there is left alone.
  if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
    error = "the socket path holds something other than a socket";
    return -1;
  }
  // Made ready under a temporary name and renamed into place, so a client never
  // finds the path before the socket listens.
  const std::string temporary = path + ".new";
  // The ".new" suffix adds four characters, so a path that fit may no longer fit.
  if (temporary.size() >= sizeof address.sun_path) {
    error = "the socket path must be absolute and short enough for a Unix socket";
    return -1;
  }
  ::unlink(temporary.c_str());
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create the listening socket";
    return -1;
  }
  address.sun_family = AF_UNIX;
  // Copied without a terminator; address was zeroed, so sun_path stays terminated.
  std::memcpy(address.sun_path, temporary.data(), temporary.size());
  // Mode 0666 lets any user connect, and each peer is then checked by the server; rename replaces
  // a stale socket at path in one step.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(temporary.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    // errno comes from whichever of the four steps failed.
    error = std::string("cannot listen on the socket: ") + std::strerror(errno);
    ::unlink(temporary.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qv::helper

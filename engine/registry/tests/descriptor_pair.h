#pragma once
// A datagram socket pair whose one end a test hands to the engine as its
// tunnel descriptor, and counts of the process's descriptors and threads.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qc::registry::testing {

struct Pair {
  int engine = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
      engine = fds[0];
      peer = fds[1];
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // The engine's end has been closed once its peer sees no receiver.
  bool engine_closed() const { return ::send(peer, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0; }
};

inline bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Entries of a /proc folder such as /proc/self/fd or /proc/self/task.
inline int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace qc::registry::testing

/*
 * Calls send() until the view is empty and retries on EINTR; any other error, or a send that
 * writes zero bytes, returns false.
 */
#include "helper/protocol/send_all.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace qv::helper {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace qv::helper

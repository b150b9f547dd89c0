/*
 * Blocking kernel-socket helpers for the end-to-end tests: kernel_connect opens a TCP connection
 * with 30 s send and receive timeouts, send_pattern writes the deterministic test pattern, and
 * read_all reads to end of stream while hashing with FNV-1a. pattern_hash gives the hash read_all
 * yields for n pattern bytes, so a transfer is checked byte-exact by comparing counts and hashes
 * without keeping the data.
 */
#pragma once
// Kernel-side helpers for the end-to-end tests: plain blocking sockets opened on a
// thread that has entered the test namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "netns/stack_driver.h"

namespace qc::netstack::test {

inline int kernel_connect(const std::string& ip, uint16_t port) {
  // Any ':' in the address selects IPv6.
  const bool v6 = ip.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With these timeouts a stalled stack makes send or recv fail with an error instead of hanging
  // the test; read_all then reports that errno.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // On a failed connect the socket is closed and -1 returned; callers check fd < 0.
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `n` pattern bytes starting at pattern offset 0; returns false on error.
inline bool send_pattern(int fd, uint64_t n) {
  // The pattern depends on the absolute offset, not on the 64 KiB chunking, so it matches
  // pattern_hash and any reader.
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t off = 0;
  while (off < n) {
    const size_t k = std::min<uint64_t>(buf.size(), n - off);
    qc::testing::fill_pattern(off, {buf.data(), k});
    size_t sent = 0;
    while (sent < k) {
      // MSG_NOSIGNAL makes a reset connection return an error here instead of raising SIGPIPE.
      const ssize_t w = ::send(fd, buf.data() + sent, k - sent, MSG_NOSIGNAL);
      // Any error, timeout included, ends the transfer with false.
      if (w <= 0) return false;
      sent += size_t(w);
    }
    off += k;
  }
  return true;
}

struct ReadResult {
  uint64_t bytes = 0;
  // Starting at the basis means an empty stream hashes the same as pattern_hash(0).
  uint64_t hash = qc::testing::kFnvBasis;
  int error = 0;  // errno of the failing read, 0 at a clean end of stream
};

inline ReadResult read_all(int fd) {
  ReadResult r;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // 0 bytes is the peer's FIN: a clean end, error stays 0.
    if (n == 0) break;
    if (n < 0) {
      r.error = errno;
      break;
    }
    r.bytes += uint64_t(n);
    r.hash = qc::testing::fnv1a(r.hash, {buf.data(), size_t(n)});
  }
  return r;
}

// FNV-1a is fed byte by byte, so hashing in 64 KiB chunks gives the same value as read_all with
// whatever sizes recv returned.
inline uint64_t pattern_hash(uint64_t n) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t h = qc::testing::kFnvBasis;
  for (uint64_t off = 0; off < n;) {
    const size_t k = std::min<uint64_t>(buf.size(), n - off);
    qc::testing::fill_pattern(off, {buf.data(), k});
    h = qc::testing::fnv1a(h, {buf.data(), k});
    off += k;
  }
  return h;
}

}  // namespace qc::netstack::test

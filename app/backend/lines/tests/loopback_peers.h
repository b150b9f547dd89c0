#pragma once
// Loopback listeners for the latency tests: one that accepts and counts, one
// whose accept queue is full so that new SYNs are dropped, and a port that
// nothing listens on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace qv::app::lines::testing {

inline int listen_loopback(std::uint16_t& port, int backlog) {
  int fd = qc::testing::bind_loopback(SOCK_STREAM, port);
  ::listen(fd, backlog);
  return fd;
}

// Accepts on 127.0.0.1; the kernel completes handshakes on its own.
class OpenListener {
 public:
  OpenListener() : fd_(listen_loopback(port_, 512)) {}
  ~OpenListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Connections waiting in the accept queue (each completed handshake).
  int drain() {
    int count = 0;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return count;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return count;
      ::close(c);
      ++count;
    }
  }

 private:
  std::uint16_t port_ = 0;
  int fd_;
};

// A listener that never accepts, with its one-slot queue filled: the kernel
// drops every further SYN, so connects hang until their time-out.
class FullBacklogListener {
 public:
  FullBacklogListener() : fd_(listen_loopback(port_, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // Fill the queue: connect until one no longer completes quickly.
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) {
        ::close(c);  // its SYN was dropped: the queue is full (and no retransmission stays behind)
        break;
      }
      fillers_.push_back(c);
    }
  }
  ~FullBacklogListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
  std::vector<int> fillers_;
};

// A loopback port with no listener (bound, never listening, so it stays ours).
class ClosedPort {
 public:
  ClosedPort() : fd_(qc::testing::bind_loopback(SOCK_STREAM, port_)) {}
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

}  // namespace qv::app::lines::testing

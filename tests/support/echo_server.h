#pragma once
// A TCP echo server for tests and benchmarks: one thread on epoll, entered
// into a network namespace, listening on a range of ports of one address. It
// answers every byte with the same byte, closes a connection when its client
// has closed it, and counts the connections it holds (now and at most), so a
// test can see how many connections reached it at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netns/netns.h"

namespace qc::testing {

class EchoServer {
 public:
  // Listens on `address`, ports `first_port` .. `first_port + ports - 1`, in
  // `ns`; returns once listening (throws when it cannot).
  EchoServer(const NetNamespace& ns, const std::string& address, int first_port, int ports = 1) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::promise<void> listening;
    auto ready = listening.get_future();
    thread_ = ns.spawn([this, address, first_port, ports, &listening] {
      std::vector<int> listeners;
      for (int port = first_port; port < first_port + ports; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool parsed = ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) == 1;
        listeners.push_back(fd);
        if (!parsed || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(fd, 4096) != 0) {
          for (int listener : listeners) ::close(listener);
          listening.set_exception(std::make_exception_ptr(
              std::runtime_error("echo server cannot listen on " + address + ":" + std::to_string(port))));
          return;
        }
      }
      listening.set_value();
      serve(std::move(listeners));
    });
    try {
      ready.get();
    } catch (...) {
      thread_.join();
      ::close(wake_);
      throw;
    }
  }

  ~EchoServer() {
    stop_ = true;
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // Connections accepted and not yet closed by their clients.
  std::size_t open_connections() const { return open_.load(); }
  // The most that were open at once.
  std::size_t most_open_connections() const { return most_open_.load(); }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void serve(std::vector<int> listeners) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    auto watch = [&](int fd, bool listener) {
      epoll_event event{};
      event.events = EPOLLIN;
      // Listening sockets are told apart from connections by the top bit.
      event.data.u64 = std::uint64_t(std::uint32_t(fd)) | (listener ? (std::uint64_t(1) << 63) : 0);
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    };
    for (int fd : listeners) watch(fd, true);
    watch(wake_, true);
    std::vector<epoll_event> events(256), late(256);
    std::vector<int> ready_listeners;
    char buffer[4096];
    // Echoes what a connection sent, or closes it once its client has; a
    // listener's readiness is noted in `ready_listeners`.
    auto serve_events = [&](const std::vector<epoll_event>& list, int n) {
      for (int i = 0; i < n; ++i) {
        const int fd = int(std::uint32_t(list[i].data.u64));
        if (fd == wake_) continue;
        if (list[i].data.u64 >> 63) {
          ready_listeners.push_back(fd);
          continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          (void)::send(fd, buffer, std::size_t(got), MSG_NOSIGNAL);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(fd);  // leaves the epoll set with it
          --open_;
        }
      }
    };
    while (!stop_) {
      const int n = ::epoll_wait(epoll, events.data(), int(events.size()), -1);
      // Closes before accepts: a client that ended one connection before it
      // opened the next is never counted with both open.
      ready_listeners.clear();
      serve_events(events, n);
      // Indexed: a late pass below may add to the list (and move it).
      for (std::size_t l = 0, count = ready_listeners.size(); l < count; ++l) {
        const int listener = ready_listeners[l];
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          ++accepted_;
          // Before this connection may raise the most ever open, the closes
          // that reached the server ahead of it are counted too: on a busy
          // machine they may have come after this pass's wait, behind which
          // the accept queue has grown.
          if (open_.load() + 1 > most_open_.load()) {
            serve_events(late, ::epoll_wait(epoll, late.data(), int(late.size()), 0));
          }
          watch(fd, false);
          const std::size_t now_open = ++open_;
          std::size_t most = most_open_.load();
          while (now_open > most && !most_open_.compare_exchange_weak(most, now_open)) {
          }
        }
      }
    }
    ::close(epoll);
    for (int fd : listeners) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> open_{0}, most_open_{0}, accepted_{0};
  int wake_ = -1;  // an eventfd that ends the server's wait
  std::thread thread_;
};

}  // namespace qc::testing

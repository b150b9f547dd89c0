#pragma once
// A TCP relay on 127.0.0.1 in front of one loopback server that holds back
// every chunk it forwards, either way, by a delay the test may change at any
// time. It stands in for a slow network path where no delaying queue
// discipline is available. Sockets live in the namespace of the thread that
// makes the relay.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace delay_relay {

class DelayRelay {
 public:
  // At most this many relayed connections alive at once; more are refused.
  static constexpr std::size_t kMaxConnections = 128;

  explicit DelayRelay(std::uint16_t target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("delay relay: cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~DelayRelay() {
    stopping_.store(true);
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) c->finish();
    connections_.clear();
    ::close(listener_);
    ::close(stop_fd_);
  }

  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Applies to every chunk forwarded from now on, in open connections too.
  void set_delay(std::chrono::milliseconds delay) { delay_ms_.store(delay.count()); }
  // Connections accepted so far.
  std::uint64_t connections() const { return accepted_.load(); }

 private:
  struct Connection {
    int client = -1, server = -1;
    std::thread up, down;
    std::atomic<int> ended{0};
    bool done() const { return ended.load() == 2; }
    void finish() {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
      up.join();
      down.join();
      ::close(client);
      ::close(server);
    }
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  void accept_loop() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (!stopping_.load()) {
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      accepted_.fetch_add(1);
      std::lock_guard lock(mutex_);
      reap();
      const int server = connections_.size() < kMaxConnections ? connect_target() : -1;
      if (server < 0) {
        ::close(client);
        continue;
      }
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->server = server;
      Connection* raw = c.get();
      c->up = std::thread([this, raw] { pump(raw->client, raw->server, raw); });
      c->down = std::thread([this, raw] { pump(raw->server, raw->client, raw); });
      connections_.push_back(std::move(c));
    }
  }

  int connect_target() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(target_port_);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Under the lock: joins and forgets connections whose pumps both ended.
  void reap() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done()) {
        (*it)->finish();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void pump(int from, int to, Connection* connection) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const auto delay = delay_ms_.load();
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (stopping_.load() || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    // Pass the end on; the other direction keeps running until it ends too.
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
    connection->ended.fetch_add(1);
  }

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stop_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> delay_ms_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace delay_relay

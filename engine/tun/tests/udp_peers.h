#pragma once
// Kernel UDP peers for the data-plane tests: an echo server and clients whose
// sockets are made inside a test namespace (a socket keeps the namespace it
// was made in, so any thread may use it afterwards).

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "netns/netns.h"

namespace qc::tun::testing {

using UdpPeer = boost::asio::ip::udp::endpoint;

// `size` bytes that differ from flow to flow (`seed`).
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
  return out;
}

inline int udp_socket_in(const qc::testing::NetNamespace& ns, bool ipv6) {
  int fd = -1;
  ns.enter_and_call([&] { fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) throw std::runtime_error("UDP socket in namespace");
  return fd;
}

// Answers every datagram on its own thread: "size:N" gets N bytes back,
// "quiet..." nothing, anything else is echoed. Records the sender and size of every datagram.
class UdpEchoServer {
 public:
  // With `record` false it keeps no log (for tests that measure their own process).
  UdpEchoServer(const qc::testing::NetNamespace& ns, const UdpPeer& address, bool record = true)
      : UdpEchoServer(udp_socket_in(ns, address.address().is_v6()), address, record) {}
  // In the test's own namespace; port 0 takes a free port.
  explicit UdpEchoServer(const UdpPeer& address)
      : UdpEchoServer(::socket(address.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), address) {}
  ~UdpEchoServer() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;

  std::uint16_t port() const {
    UdpPeer local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    ::getsockname(fd_, local.data(), &length);
    local.resize(length);
    return local.port();
  }
  std::vector<std::size_t> received_sizes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> out;
    for (const auto& [peer, size] : log_) out.push_back(size);
    return out;
  }
  std::vector<UdpPeer> peers_of_each_datagram() const {
    std::lock_guard lock(mutex_);
    std::vector<UdpPeer> out;
    for (const auto& [peer, size] : log_) out.push_back(peer);
    return out;
  }
  // Distinct senders, in order of first appearance.
  std::vector<UdpPeer> peers() const {
    std::vector<UdpPeer> out;
    for (const auto& peer : peers_of_each_datagram()) {
      if (std::find(out.begin(), out.end(), peer) == out.end()) out.push_back(peer);
    }
    return out;
  }

 private:
  UdpEchoServer(int fd, const UdpPeer& address, bool record = true)
      : fd_(fd), stop_(::eventfd(0, EFD_CLOEXEC)), record_(record) {
    if (fd_ < 0 || ::bind(fd_, address.data(), static_cast<socklen_t>(address.size())) != 0) {
      throw std::runtime_error("bind echo server");
    }
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    std::vector<char> buffer(65536);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
      UdpPeer peer;
      socklen_t length = static_cast<socklen_t>(peer.capacity());
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, peer.data(), &length);
      if (n < 0) continue;
      peer.resize(length);
      if (record_) {
        std::lock_guard lock(mutex_);
        log_.emplace_back(peer, static_cast<std::size_t>(n));
      }
      std::string answer(buffer.data(), static_cast<std::size_t>(n));
      if (answer.rfind("quiet", 0) == 0) continue;
      if (answer.rfind("size:", 0) == 0) answer = pattern(std::stoul(answer.substr(5)), 1);
      (void)::sendto(fd_, answer.data(), answer.size(), 0, peer.data(), static_cast<socklen_t>(peer.size()));
    }
  }

  int fd_;
  int stop_;
  bool record_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<UdpPeer, std::size_t>> log_;
};

class UdpClient {
 public:
  UdpClient(const qc::testing::NetNamespace& ns, bool ipv6) : fd_(udp_socket_in(ns, ipv6)) {}
  ~UdpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpClient(UdpClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  bool send(const UdpPeer& to, const std::string& payload) {
    return ::sendto(fd_, payload.data(), payload.size(), 0, to.data(), static_cast<socklen_t>(to.size())) ==
           static_cast<ssize_t>(payload.size());
  }
  // The next datagram within `limit`, with its sender.
  std::optional<std::pair<std::string, UdpPeer>> receive(std::chrono::milliseconds limit) {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<char> buffer(65536);
    UdpPeer peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, peer.data(), &length);
    if (n < 0) return std::nullopt;
    peer.resize(length);
    return std::pair{std::string(buffer.data(), static_cast<std::size_t>(n)), peer};
  }
  // True once `expected` arrives from `from` (other datagrams are skipped) within a few seconds.
  bool awaits(const UdpPeer& from, const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto got = receive(left);
      if (!got) return false;
      if (got->first == expected && got->second == from) return true;
    }
  }
  // Sends `payload` (again, up to `tries` times, since UDP may lose it) until `to` echoes it.
  bool echoes(const UdpPeer& to, const std::string& payload, int tries = 3) {
    for (int i = 0; i < tries; ++i) {
      if (send(to, payload) && awaits(to, payload)) return true;
    }
    return false;
  }

 private:
  int fd_;
};

}  // namespace qc::tun::testing

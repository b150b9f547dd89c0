#pragma once
// Stands in for the daemon's packet bridge in the data-plane bench: the TUN
// device on one side, a datagram socket pair on the other, whose far end the
// data plane takes, as it does in service. Two threads, one per direction; the
// device is read and written one packet per call, the socket in batches of 64
// (recvmmsg / sendmmsg), 1 MiB socket buffers, and a packet the other side
// cannot take at once is dropped, as the daemon does.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qc::bench {

class PairBridge {
 public:
  static constexpr std::size_t kBatch = 64;
  static constexpr std::size_t kPacketBytes = 4096;  // the bench runs MTU 1500

  // Takes ownership of the device's descriptor.
  explicit PairBridge(int device_fd) : device_(device_fd), stop_(::eventfd(0, EFD_CLOEXEC)) {
    int ends[2];
    if (stop_ < 0 || ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("bridge setup");
    }
    own_ = ends[0];
    engine_ = ends[1];
    for (int fd : {own_, engine_}) {
      const int bytes = 1 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    }
    for (int fd : {device_, own_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    to_engine_ = std::thread([this] { device_to_engine(); });
    to_device_ = std::thread([this] { engine_to_device(); });
  }
  ~PairBridge() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    to_engine_.join();
    to_device_.join();
    for (int fd : {device_, own_, stop_}) ::close(fd);
  }
  PairBridge(const PairBridge&) = delete;
  PairBridge& operator=(const PairBridge&) = delete;

  // The end the data plane takes (and closes).
  int engine_end() const { return engine_; }

 private:
  // Waits until `fd` is readable; false once the bridge stops.
  bool readable(int fd) const {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stop_, POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
    }
    return !(fds[1].revents & POLLIN);
  }

  void device_to_engine() {
    std::vector<std::uint8_t> space(kBatch * kPacketBytes);
    std::array<iovec, kBatch> pieces{};
    std::array<mmsghdr, kBatch> messages{};
    while (readable(device_)) {
      std::size_t count = 0;
      while (count < kBatch) {
        const ssize_t n = ::read(device_, space.data() + count * kPacketBytes, kPacketBytes);
        if (n <= 0) break;
        pieces[count] = {space.data() + count * kPacketBytes, std::size_t(n)};
        messages[count].msg_hdr = {};
        messages[count].msg_hdr.msg_iov = &pieces[count];
        messages[count].msg_hdr.msg_iovlen = 1;
        ++count;
      }
      std::size_t sent = 0;
      while (sent < count) {
        const int n = ::sendmmsg(own_, messages.data() + sent, unsigned(count - sent), MSG_DONTWAIT);
        if (n <= 0) break;  // full: the rest is dropped
        sent += std::size_t(n);
      }
    }
  }

  void engine_to_device() {
    std::vector<std::uint8_t> space(kBatch * kPacketBytes);
    std::array<iovec, kBatch> pieces{};
    std::array<mmsghdr, kBatch> messages{};
    while (readable(own_)) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        pieces[i] = {space.data() + i * kPacketBytes, kPacketBytes};
        messages[i].msg_hdr = {};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(own_, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < n; ++i) (void)!::write(device_, pieces[std::size_t(i)].iov_base, messages[std::size_t(i)].msg_len);
    }
  }

  int device_;
  int stop_;
  int own_ = -1;
  int engine_ = -1;
  std::thread to_engine_, to_device_;
};

}  // namespace qc::bench

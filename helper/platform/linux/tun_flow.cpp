#include "helper/platform/linux/tun_flow.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace qv::helper::platform::linux_net {
namespace {

constexpr char kNameTemplate[] = "qvtun%d";
constexpr size_t kReadBufferSize = 65535;

}  // namespace

std::unique_ptr<TunFlow> TunFlow::open(int* error) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, kNameTemplate, sizeof(kNameTemplate));
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    *error = errno;
    ::close(fd);
    return nullptr;
  }
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  uint32_t index = if_nametoindex(name.c_str());
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (index == 0 || wake_fd < 0) {
    *error = index == 0 ? ENODEV : errno;
    if (wake_fd >= 0) ::close(wake_fd);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TunFlow>(new TunFlow(fd, wake_fd, std::move(name), index));
}

TunFlow::TunFlow(int fd, int wake_fd, std::string name, uint32_t index)
    : name_(std::move(name)), index_(index), wake_fd_(wake_fd), fd_(fd), owned_fd_(fd),
      read_buffer_(kReadBufferSize) {
  std::lock_guard guard(lock_);
  reader_ = std::thread([this] { reader_loop(); });
  reader_id_ = reader_.get_id();
}

TunFlow::~TunFlow() {
  close();
  ::close(wake_fd_);
}

void TunFlow::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void TunFlow::read_packets(ReadHandler handler) {
  {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    pending_ = std::move(handler);
  }
  // The reader looks at pending_ again after every handler it runs.
  if (std::this_thread::get_id() != reader_id_) wake();
}

void TunFlow::reader_loop() {
  for (;;) {
    std::unique_lock guard(lock_);
    if (stopping_) return;
    bool want_packet = fd_ >= 0 && pending_;
    if (want_packet) {
      ssize_t length = ::read(fd_, read_buffer_.data(), read_buffer_.size());
      if (length > 0) {
        ReadHandler handler = std::move(pending_);
        pending_ = nullptr;
        guard.unlock();
        PacketView packet{std::span<const uint8_t>(read_buffer_.data(), static_cast<size_t>(length)),
                          PacketProtocol::ipv4};
        if (packet_protocol_of(read_buffer_[0], &packet.protocol)) {
          handler(std::span<const PacketView>(&packet, 1));
        } else {
          handler({});
        }
        continue;
      }
      // Nothing waiting (or a failed read): the request stays pending.
    }
    int fd = fd_;
    guard.unlock();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {want_packet ? fd : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof(count));
    }
  }
}

bool TunFlow::write_packets(std::span<const PacketView> packets) {
  std::lock_guard guard(lock_);
  if (fd_ < 0) return false;
  bool all_whole = true;
  for (const PacketView& packet : packets) {
    ssize_t written = ::write(fd_, packet.bytes.data(), packet.bytes.size());
    if (written != static_cast<ssize_t>(packet.bytes.size())) all_whole = false;
  }
  return all_whole;
}

void TunFlow::close() {
  {
    std::lock_guard guard(lock_);
    if (fd_ < 0 && !reader_.joinable()) return;
    fd_ = -1;
    pending_ = nullptr;
    stopping_ = true;
  }
  wake();
  if (reader_.joinable()) reader_.join();
  if (owned_fd_ >= 0) {
    ::close(owned_fd_);
    owned_fd_ = -1;
  }
}

}  // namespace qv::helper::platform::linux_net

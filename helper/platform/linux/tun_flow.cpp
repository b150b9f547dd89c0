#include "helper/platform/linux/tun_flow.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qv::helper::platform::linux_net {
namespace {

constexpr char kNameTemplate[] = "qvtun%d";
constexpr size_t kPacketBytes = 65535;
constexpr size_t kReadBatch = 64;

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
      read_buffer_(new uint8_t[kReadBatch * kPacketBytes]) {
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
  pthread_setname_np(pthread_self(), "qv-tun-reader");
  std::vector<PacketView> batch;
  batch.reserve(kReadBatch);
  bool read_failed = false;
  for (;;) {
    std::unique_lock guard(lock_);
    if (stopping_) return;
    const bool want_packets = fd_ >= 0 && pending_;
    if (want_packets) {
      // One packet per read; what is already waiting (up to a batch) completes
      // the request together, and a read that finds nothing leaves it pending.
      batch.clear();
      size_t offset = 0;
      bool any_read = false;
      read_failed = false;
      for (size_t reads = 0; reads < kReadBatch && fd_ >= 0; ++reads) {
        uint8_t* slot = read_buffer_.get() + offset;
        ssize_t length = ::read(fd_, slot, kPacketBytes);
        if (length <= 0) {
          read_failed = length < 0 && errno != EAGAIN && errno != EINTR;
          break;
        }
        any_read = true;
        PacketView packet{std::span<const uint8_t>(slot, static_cast<size_t>(length)), PacketProtocol::ipv4};
        // Neither IPv4 nor IPv6: not handed on.
        if (!packet_protocol_of(slot[0], &packet.protocol)) continue;
        batch.push_back(packet);
        offset += static_cast<size_t>(length);
        if (reads + 1 < kReadBatch) {
          guard.unlock();  // writers get their turn between reads
          guard.lock();
        }
      }
      if (any_read && pending_) {
        ReadHandler handler = std::move(pending_);
        pending_ = nullptr;
        guard.unlock();
        handler(batch);
        continue;
      }
    }
    int fd = fd_;
    guard.unlock();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {want_packets ? fd : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // A device that reports readiness but fails every read must not spin this thread.
    if (read_failed && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

#include "helper/platform/linux/socket_pair_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

constexpr size_t kDatagramBytes = 65535;

void set_buffer(int fd, int force_option, int read_option) {
  int value = kBridgeBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, force_option, &value, sizeof(value)) != 0) {
    throw PlatformError::packet_flow_socket("无法扩大 QuorCore PacketFlow 缓冲", errno);
  }
  int actual = 0;
  socklen_t length = sizeof(actual);
  if (getsockopt(fd, SOL_SOCKET, read_option, &actual, &length) != 0) {
    throw PlatformError::packet_flow_socket("无法读取 QuorCore PacketFlow 缓冲", errno);
  }
  if (actual < kBridgeBufferBytes) {
    throw PlatformError::packet_flow_socket("QuorCore PacketFlow 缓冲未达到 1 MiB", errno);
  }
}

void prepare_end(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw PlatformError::packet_flow_socket("无法设置 QuorCore PacketFlow 桥", errno);
  }
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
}

}  // namespace

int32_t SocketPairBridge::open() {
  close();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw PlatformError::packet_flow("无法创建 QuorCore PacketFlow 桥");
  }
  const int engine_end = ends[0];
  const int peer_end = ends[1];
  try {
    prepare_end(engine_end);
    prepare_end(peer_end);
  } catch (...) {
    ::close(engine_end);
    ::close(peer_end);
    throw;
  }
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    int error = errno;
    ::close(engine_end);
    ::close(peer_end);
    throw PlatformError::packet_flow_socket("无法设置 QuorCore PacketFlow 桥", error);
  }
  uint64_t generation;
  {
    std::lock_guard guard(state_lock_);
    generation = ++generation_;
    peer_fd_ = peer_end;
    wake_fd_ = wake_fd;
    reader_ = std::thread([this, peer_end, wake_fd, generation] { engine_to_system(peer_end, wake_fd, generation); });
  }
  request_system_packets(peer_end, generation);
  return engine_end;
}

void SocketPairBridge::close() noexcept {
  int peer_fd;
  int wake_fd;
  std::thread reader;
  {
    std::lock_guard guard(state_lock_);
    ++generation_;
    peer_fd = peer_fd_;
    wake_fd = wake_fd_;
    peer_fd_ = -1;
    wake_fd_ = -1;
    reader = std::move(reader_);
  }
  if (wake_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
  }
  if (reader.joinable()) reader.join();
  if (peer_fd >= 0) {
    // A system-to-engine send may be under way in the flow's handler.
    std::lock_guard guard(send_lock_);
    shutdown(peer_fd, SHUT_RDWR);
    ::close(peer_fd);
  }
  if (wake_fd >= 0) ::close(wake_fd);
}

bool SocketPairBridge::current(int peer_fd, uint64_t generation) {
  std::lock_guard guard(state_lock_);
  return peer_fd_ == peer_fd && generation_ == generation;
}

void SocketPairBridge::request_system_packets(int peer_fd, uint64_t generation) {
  if (!current(peer_fd, generation)) return;
  flow_.read_packets([this, peer_fd, generation](std::span<const PacketView> packets) {
    send_to_engine(peer_fd, generation, packets);
  });
}

void SocketPairBridge::send_to_engine(int peer_fd, uint64_t generation, std::span<const PacketView> packets) {
  {
    std::lock_guard sending(send_lock_);
    if (!current(peer_fd, generation)) return;
    for (const PacketView& packet : packets) {
      if (packet.bytes.empty()) continue;
      // A packet the socket cannot take at once is lost.
      [[maybe_unused]] ssize_t sent =
          send(peer_fd, packet.bytes.data(), packet.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  request_system_packets(peer_fd, generation);
}

void SocketPairBridge::engine_to_system(int peer_fd, int wake_fd, uint64_t generation) {
  // Room for a whole batch of the largest datagrams; pages are touched only as
  // packets fill them.
  std::unique_ptr<uint8_t[]> arena(new uint8_t[kBridgeBatch * kDatagramBytes]);
  std::vector<PacketView> batch;
  batch.reserve(kBridgeBatch);
  for (;;) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {peer_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0 || !current(peer_fd, generation)) return;
    if (fds[1].revents & (POLLERR | POLLNVAL)) return;
    batch.clear();
    size_t offset = 0;
    bool drop_batch = false;
    while (batch.size() < kBridgeBatch) {
      uint8_t* slot = arena.get() + offset;
      ssize_t length = recv(peer_fd, slot, kDatagramBytes, MSG_DONTWAIT);
      if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) {
        // A failed receive or an empty datagram ends this round; what was
        // collected in it is dropped.
        drop_batch = true;
        break;
      }
      PacketProtocol protocol;
      if (!packet_protocol_of(slot[0], &protocol)) continue;
      batch.push_back({std::span<const uint8_t>(slot, static_cast<size_t>(length)), protocol});
      offset += static_cast<size_t>(length);
    }
    if (!drop_batch && !batch.empty()) flow_.write_packets(batch);
  }
}

}  // namespace qv::helper::platform::linux_net

#include "helper/platform/linux/socket_pair_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "helper/platform/platform_error.h"

namespace qv::helper::platform::linux_net {
namespace {

constexpr size_t kDatagramBytes = 65535;
// Slots a little more than 64 KiB apart, so the batch's packets do not all fall
// into the same cache sets.
constexpr size_t kSlotStride = 65536 + 4096 + 64;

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
  }
  // The first request is made before the thread may borrow the flow's reads,
  // so that it never finds the device ready with nothing to complete.
  request_system_packets(generation);
  {
    std::lock_guard guard(state_lock_);
    if (generation_ == generation) {
      reader_ = std::thread([this, peer_end, wake_fd, generation] { engine_to_system(peer_end, wake_fd, generation); });
    }
  }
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

int SocketPairBridge::current_peer(uint64_t generation) {
  std::lock_guard guard(state_lock_);
  return generation_ == generation ? peer_fd_ : -1;
}

void SocketPairBridge::request_system_packets(uint64_t generation) {
  if (current_peer(generation) < 0) return;
  // Two words of capture: the handler lives in the function's own storage.
  flow_.read_packets([this, generation](std::span<const PacketView> packets) { send_to_engine(generation, packets); });
}

void SocketPairBridge::send_to_engine(uint64_t generation, std::span<const PacketView> packets) {
  {
    std::lock_guard sending(send_lock_);
    const int peer_fd = current_peer(generation);
    if (peer_fd < 0) return;
    iovec vectors[kBridgeBatch];
    mmsghdr messages[kBridgeBatch];
    size_t count = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      if (!packets[i].bytes.empty()) {
        vectors[count] = {const_cast<uint8_t*>(packets[i].bytes.data()), packets[i].bytes.size()};
        messages[count] = {};
        messages[count].msg_hdr.msg_iov = &vectors[count];
        messages[count].msg_hdr.msg_iovlen = 1;
        ++count;
      }
      if (count == kBridgeBatch || (i + 1 == packets.size() && count > 0)) {
        // A datagram the socket cannot take at once is lost; the rest still go.
        for (size_t sent = 0; sent < count;) {
          int result = sendmmsg(peer_fd, messages + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT | MSG_NOSIGNAL);
          sent += result > 0 ? static_cast<size_t>(result) : 1;
        }
        count = 0;
      }
    }
  }
  request_system_packets(generation);
}

void SocketPairBridge::engine_to_system(int peer_fd, int wake_fd, uint64_t generation) {
  pthread_setname_np(pthread_self(), "qv-packet-flow");
  // This thread also waits on the device when the flow lends its reads: one
  // wake-up then serves both directions.
  int flow_ready_fd = flow_.lend_reads();
  struct ReadsGiveBack {
    PacketFlow& flow;
    ~ReadsGiveBack() { flow.return_reads(); }
  } give_back{flow_};
  // Room for a whole batch of the largest datagrams; pages are touched only as
  // packets fill them.
  std::unique_ptr<uint8_t[]> arena(new uint8_t[kBridgeBatch * kSlotStride]);
  iovec vectors[kBridgeBatch];
  mmsghdr messages[kBridgeBatch];
  for (size_t i = 0; i < kBridgeBatch; ++i) vectors[i] = {arena.get() + i * kSlotStride, kDatagramBytes};
  std::vector<PacketView> batch;
  batch.reserve(kBridgeBatch);
  bool wait_first = true;
  for (;;) {
    // While full batches keep coming the engine's side is read without
    // waiting, but the device is still looked at between them.
    if (wait_first || flow_ready_fd >= 0) {
      pollfd fds[3] = {{wake_fd, POLLIN, 0}, {peer_fd, POLLIN, 0}, {flow_ready_fd, POLLIN, 0}};
      if (poll(fds, 3, wait_first ? -1 : 0) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLNVAL) return;
      if (fds[2].revents != 0 && !flow_.serve_reads()) flow_ready_fd = -1;
      if (wait_first && fds[1].revents == 0) continue;
    }
    if (current_peer(generation) != peer_fd) return;
    for (size_t i = 0; i < kBridgeBatch; ++i) {
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Up to a batch of waiting datagrams in one call. While full batches keep
    // coming the thread reads on without waiting for readiness.
    int received = recvmmsg(peer_fd, messages, kBridgeBatch, MSG_DONTWAIT, nullptr);
    wait_first = received < static_cast<int>(kBridgeBatch);
    if (received <= 0) continue;  // nothing after all, or a failed receive: this round ends
    batch.clear();
    for (int i = 0; i < received; ++i) {
      const size_t length = messages[i].msg_len;
      const uint8_t* bytes = static_cast<const uint8_t*>(vectors[i].iov_base);
      if (length == 0) {
        // An empty datagram ends its batch: what was collected before it is dropped.
        batch.clear();
        continue;
      }
      PacketProtocol protocol;
      if (!packet_protocol_of(bytes[0], &protocol)) continue;
      batch.push_back({std::span<const uint8_t>(bytes, length), protocol});
    }
    if (!batch.empty()) flow_.write_packets(batch);
  }
}

}  // namespace qv::helper::platform::linux_net

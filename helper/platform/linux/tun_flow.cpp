#include "helper/platform/linux/tun_flow.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qv::helper::platform::linux_net {
namespace {

constexpr char kNameTemplate[] = "qvtun%d";
constexpr size_t kPacketBytes = 65535;
constexpr size_t kReadBatch = 64;
// A whole segmentation frame: the header and a packet of up to 64 KiB (a read
// into less room would cut it short).
constexpr size_t kFrameBytes = kOffloadHeaderBytes + 65536 + 512;

// Counts one more on an eventfd, waking whoever waits on it.
void post_event(int event_fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof(one));
}

}  // namespace

std::unique_ptr<TunFlow> TunFlow::open(int* error, Offload offload) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (offload == Offload::on) request.ifr_flags |= IFF_VNET_HDR;
  std::memcpy(request.ifr_name, kNameTemplate, sizeof(kNameTemplate));
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    *error = errno;
    ::close(fd);
    return nullptr;
  }
  bool framed = offload == Offload::on;
  if (framed) {
    // The header is little-endian whatever the machine; a kernel that cannot
    // say so speaks its own order, which on a little-endian machine is the same.
    int little_endian = 1;
    [[maybe_unused]] int ignored = ioctl(fd, TUNSETVNETLE, &little_endian);
    int header_bytes = int(kOffloadHeaderBytes);
    if (ioctl(fd, TUNSETVNETHDRSZ, &header_bytes) != 0 ||
        ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) != 0) {
      // Headers without offload would only cost: the device is opened again plainly.
      ::close(fd);
      return open(error, Offload::off);
    }
  }
  std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
  uint32_t index = if_nametoindex(name.c_str());
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int held_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int readiness_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ready{};
  ready.events = EPOLLIN;
  if (index == 0 || wake_fd < 0 || held_fd < 0 || readiness_fd < 0 ||
      epoll_ctl(readiness_fd, EPOLL_CTL_ADD, fd, &ready) != 0 ||
      epoll_ctl(readiness_fd, EPOLL_CTL_ADD, held_fd, &ready) != 0) {
    *error = index == 0 ? ENODEV : errno;
    for (int opened : {wake_fd, held_fd, readiness_fd}) {
      if (opened >= 0) ::close(opened);
    }
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TunFlow>(new TunFlow(fd, wake_fd, held_fd, readiness_fd, std::move(name), index, framed));
}

TunFlow::TunFlow(int fd, int wake_fd, int held_fd, int readiness_fd, std::string name, uint32_t index, bool framed)
    : name_(std::move(name)), index_(index), wake_fd_(wake_fd), held_fd_(held_fd), readiness_fd_(readiness_fd), framed_(framed), fd_(fd), write_fd_(fd), owned_fd_(fd),
      frame_(framed ? new uint8_t[kFrameBytes] : nullptr) {
  lent_batch_.reserve(kReadBatch);
  std::lock_guard guard(lock_);
  reader_ = std::thread([this] { reader_loop(); });
  reader_id_ = reader_.get_id();
}

TunFlow::~TunFlow() {
  close();
  ::close(wake_fd_);
  ::close(held_fd_);
  ::close(readiness_fd_);
}

void TunFlow::wake() { post_event(wake_fd_); }

void TunFlow::tell_borrower_of_held_back() { post_event(held_fd_); }

void TunFlow::read_packets(ReadHandler handler) {
  {
    std::lock_guard guard(lock_);
    if (fd_ < 0) return;
    pending_ = std::move(handler);
    // Whoever serves looks at pending_ again once its handler returns.
    if (serving_) return;
    const bool held_back = handed_ < ready_.count();
    if (lent_) {
      // The borrower waits on the device, which tells nothing of packets held back.
      if (held_back) tell_borrower_of_held_back();
      return;
    }
    // A reader already waiting on the device needs no wake-up.
    if (reader_watching_ && !held_back) return;
  }
  if (std::this_thread::get_id() != reader_id_) wake();
}

TunFlow::ReadHandler TunFlow::take_batch(std::unique_lock<std::mutex>& guard, std::vector<PacketView>& batch,
                                         bool* read_failed) {
  serving_ = true;
  if (handed_ == ready_.count()) {
    ready_.clear();
    handed_ = 0;
    *read_failed = !read_waiting(guard);
  }
  batch.clear();
  while (handed_ < ready_.count() && batch.size() < kReadBatch) {
    PacketView packet{ready_.packet(handed_++), PacketProtocol::ipv4};
    // Neither IPv4 nor IPv6: not handed on.
    if (packet_protocol_of(packet.bytes[0], &packet.protocol)) batch.push_back(packet);
  }
  // A read that finds nothing leaves the request pending.
  if (batch.empty() || !pending_ || fd_ < 0) {
    serving_ = false;
    return nullptr;
  }
  ReadHandler handler = std::move(pending_);
  pending_ = nullptr;
  return handler;
}

bool TunFlow::read_waiting(std::unique_lock<std::mutex>& guard) {
  // One frame or packet per read; what is already waiting (up to a batch)
  // completes the request together.
  for (size_t reads = 0; reads < kReadBatch && ready_.count() < kReadBatch && fd_ >= 0; ++reads) {
    if (reads > 0) {
      guard.unlock();  // read requests and close get their turn between reads
      pause(Pause::between_reads);
      guard.lock();
      if (fd_ < 0) break;
    }
    ssize_t length;
    if (framed_) {
      length = ::read(fd_, frame_.get(), kFrameBytes);
      // A frame that is not whole, or asks for what was never offered, is dropped.
      if (length > 0) split_device_frame({frame_.get(), size_t(length)}, ready_);
    } else {
      std::span<uint8_t> room = ready_.append(kPacketBytes);
      length = ::read(fd_, room.data(), room.size());
      if (length > 0) {
        ready_.shorten_last(size_t(length));
      } else {
        ready_.drop_last();
      }
    }
    if (length <= 0) return !(length < 0 && errno != EAGAIN && errno != EINTR);
  }
  return true;
}

void TunFlow::reader_loop() {
  pthread_setname_np(pthread_self(), "qv-tun-reader");
  std::vector<PacketView> batch;
  batch.reserve(kReadBatch);
  bool read_failed = false;
  for (;;) {
    std::unique_lock guard(lock_);
    reader_watching_ = false;
    if (stopping_) return;
    // While the reads are lent the borrower alone serves them, packets held
    // back included: it may be between two reads or in a handler right now.
    const bool want_packets = fd_ >= 0 && pending_ && !lent_;
    if (want_packets) {
      read_failed = false;
      if (ReadHandler handler = take_batch(guard, batch, &read_failed)) {
        guard.unlock();
        handler(batch);
        guard.lock();
        serving_ = false;
        served_.notify_all();
        continue;
      }
      served_.notify_all();
    }
    int fd = fd_;
    reader_watching_ = want_packets;
    guard.unlock();
    pause(Pause::reader_waits);
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {want_packets ? fd : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    pause(Pause::reader_woken);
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

int TunFlow::lend_reads() {
  {
    std::unique_lock guard(lock_);
    if (fd_ < 0) return -1;
    lent_ = true;
    // A handler under way on the reader finishes first: from here on the
    // borrower alone reads the device and hands out packets.
    served_.wait(guard, [this] { return !serving_; });
    if (pending_ && handed_ < ready_.count()) tell_borrower_of_held_back();
  }
  wake();  // the reader stops watching the device
  return readiness_fd_;
}

void TunFlow::take_back_reads() {
  lent_ = false;
  reader_watching_ = false;
}

bool TunFlow::serve_reads() {
  bool give_back = false;
  {
    std::unique_lock guard(lock_);
    // Whatever told of packets held back is answered by this call: they go first.
    uint64_t told;
    [[maybe_unused]] ssize_t n = ::read(held_fd_, &told, sizeof(told));
    for (;;) {
      if (!lent_ || fd_ < 0) return false;
      if (!pending_) {
        // Nothing to complete while the device is ready: waiting on it would
        // spin, so the reader takes over until the next request.
        give_back = true;
        break;
      }
      bool read_failed = false;
      ReadHandler handler = take_batch(guard, lent_batch_, &read_failed);
      if (!handler) {
        served_.notify_all();
        // A failing device is the reader's to wait out.
        if (!read_failed) return true;
        give_back = true;
        break;
      }
      guard.unlock();
      handler(lent_batch_);
      guard.lock();
      serving_ = false;
      served_.notify_all();
      // One request a call, so that the borrower's other work takes turns with
      // a device that keeps having packets; packets held back go first, as the
      // device's readiness does not tell of them.
      if (handed_ == ready_.count()) return true;
    }
    take_back_reads();
  }
  if (give_back) wake();
  return false;
}

void TunFlow::return_reads() {
  {
    std::lock_guard guard(lock_);
    if (!lent_) return;
    take_back_reads();
  }
  wake();
}

bool TunFlow::write_packets(std::span<const PacketView> packets) {
  std::lock_guard writing(write_lock_);
  if (write_fd_ < 0) return false;
  bool all_whole = true;
  if (!framed_) {
    for (const PacketView& packet : packets) {
      ssize_t written = ::write(write_fd_, packet.bytes.data(), packet.bytes.size());
      if (written != static_cast<ssize_t>(packet.bytes.size())) all_whole = false;
    }
    return all_whole;
  }
  // The engine interleaves its connections; each one's segments are brought
  // together first so that they can go joined.
  PacketView grouped[kReadBatch];
  for (size_t start = 0; start < packets.size(); start += kReadBatch) {
    const size_t count = std::min(kReadBatch, packets.size() - start);
    group_by_connection(packets.subspan(start, count), grouped);
    if (!write_frames({grouped, count})) all_whole = false;
  }
  return all_whole;
}

bool TunFlow::write_frames(std::span<const PacketView> packets) {
  // Consecutive segments of one connection go as one frame; any other
  // packet goes alone, whole, its checksums done: the header stays zero.
  static const uint8_t kPlain[kOffloadHeaderBytes] = {};
  iovec pieces[2 + kReadBatch];
  bool all_whole = true;
  for (size_t i = 0; i < packets.size();) {
    const JoinedSegments joined = join_tcp_segments(packets.subspan(i));
    size_t count = 1, vectors = 0, expected = 0;
    if (joined.count >= 2) {
      count = joined.count;
      pieces[vectors++] = {const_cast<uint8_t*>(joined.offload), kOffloadHeaderBytes};
      pieces[vectors++] = {const_cast<uint8_t*>(joined.headers), joined.header_bytes};
      expected = kOffloadHeaderBytes + joined.header_bytes;
      for (size_t k = i; k < i + count; ++k) {
        const std::span<const uint8_t> payload = packets[k].bytes.subspan(joined.header_bytes);
        pieces[vectors++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
        expected += payload.size();
      }
    } else {
      pieces[vectors++] = {const_cast<uint8_t*>(kPlain), kOffloadHeaderBytes};
      pieces[vectors++] = {const_cast<uint8_t*>(packets[i].bytes.data()), packets[i].bytes.size()};
      expected = kOffloadHeaderBytes + packets[i].bytes.size();
    }
    ssize_t written = ::writev(write_fd_, pieces, int(vectors));
    if (written != static_cast<ssize_t>(expected)) all_whole = false;
    i += count;
  }
  return all_whole;
}

void TunFlow::close() {
  {
    std::unique_lock guard(lock_);
    if (fd_ < 0 && !reader_.joinable()) return;
    fd_ = -1;
    pending_ = nullptr;
    stopping_ = true;
    // A handler under way on a borrower uses the packets read.
    served_.wait(guard, [this] { return !serving_; });
  }
  {
    // A write under way ends before the descriptor may close.
    std::lock_guard writing(write_lock_);
    write_fd_ = -1;
  }
  wake();
  if (reader_.joinable()) reader_.join();
  if (owned_fd_ >= 0) {
    ::close(owned_fd_);
    owned_fd_ = -1;
  }
}

}  // namespace qv::helper::platform::linux_net

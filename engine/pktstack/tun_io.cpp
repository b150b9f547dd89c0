/*
 * Moves raw packets to and from a tunnel descriptor without blocking. from_owned_fd checks the
 * descriptor and probes it with a throwaway epoll. It then adds O_NONBLOCK, hands the descriptor
 * to an asio stream_descriptor and records whether it is a datagram socket. That flag later picks
 * write_packets' path: one sendmmsg batch, or one write per packet. System failures come back as
 * generic-category codes, while partial writes use the tun_io category, which
 * is_recoverable_write_pressure never treats as recoverable.
 */
#include "pktstack/tun_io.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qc::pktstack {
namespace {

// Whether readiness of `fd` can be waited for. The reactor accepts a regular
// file or /dev/null silently (epoll refuses them) and the first wait would
// then fail much later; such a descriptor is refused up front.
bool is_watchable(int fd) {
  // This private epoll instance exists only for the probe and is closed at once, so nothing stays
  // registered.
  const int probe = ::epoll_create1(EPOLL_CLOEXEC);
  if (probe < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  // epoll_ctl refuses descriptors that do not support polling, and its result alone decides the
  // answer.
  const bool watchable = ::epoll_ctl(probe, EPOLL_CTL_ADD, fd, &event) == 0;
  ::close(probe);
  return watchable;
}

// Whether `fd` is a socket whose every message is one packet.
bool carries_datagrams(int fd) {
  struct stat status {};
  // TUN devices and pipes are not sockets, so they get false and later take the
  // one-write-per-packet path.
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  // SOCK_SEQPACKET also keeps message boundaries; stream sockets do not, and get false.
  return type == SOCK_DGRAM || type == SOCK_SEQPACKET;
}

// One sendmmsg of at most 64 packets; the count sent.
Expected<size_t, std::error_code> send_packets(int fd, std::span<const std::span<const uint8_t>> packets) {
  constexpr size_t kMaxBatch = 64;
  std::array<iovec, kMaxBatch> pieces{};
  std::array<mmsghdr, kMaxBatch> messages{};
  // Packets beyond 64 are left for the caller's next call; for example, 70 packets go as 64 and
  // then 6.
  const size_t count = std::min(packets.size(), kMaxBatch);
  for (size_t i = 0; i < count; ++i) {
    // iovec's base pointer is not const; sendmmsg only reads it.
    pieces[i] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // sendmmsg may send fewer messages than `count` once the socket fills; the return value is how
    // many went.
    const int sent = ::sendmmsg(fd, messages.data(), unsigned(count), MSG_DONTWAIT);
    if (sent >= 0) {
      // A datagram goes whole or not at all; a length that differs is a fault of the peer's kind.
      for (int i = 0; i < sent; ++i) {
        if (messages[size_t(i)].msg_len != packets[size_t(i)].size()) {
          // A short first message means no whole packet went, so it is an error; otherwise only
          // the whole packets before it are counted.
          if (i == 0) return unexpected(make_error_code(tun_io_errc::partial_write));
          return size_t(i);
        }
      }
      return size_t(sent);
    }
    if (errno == EINTR) continue;
    // With nothing sent on a full socket, this is the would-block error.
    return unexpected(std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

std::string TunFdError::message() const {
  switch (kind_) {
    case Kind::Invalid: return "TUN file descriptor is invalid";
    case Kind::Setup: return "TUN file descriptor setup failed";
    case Kind::Closed: return "TUN file descriptor closed";
    case Kind::Read: return "TUN file descriptor read failed";
    case Kind::Write: return "TUN file descriptor write failed";
    case Kind::PartialWrite: return "TUN packet write was partial";
    case Kind::Runtime: return inner_;
  }
  // Reached only for a value outside the enumerators.
  return "";
}

namespace {
class TunIoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tun_io"; }
  std::string message(int c) const override {
    return c == int(tun_io_errc::partial_write) ? "partial packet write" : "unknown tun_io error";
  }
};
}  // namespace

const std::error_category& tun_io_category() {
  // A function-local static gives a single instance, so comparing category references stays
  // consistent.
  static const TunIoCategory category;
  return category;
}

std::error_code make_error_code(tun_io_errc e) { return {int(e), tun_io_category()}; }

Expected<size_t, std::error_code> read_packet(int fd, std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // 0 is returned as success; on a datagram socket it is an empty datagram.
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    return unexpected(std::error_code(errno, std::generic_category()));
  }
}

Expected<size_t, std::error_code> receive_packets(int fd, std::span<const std::span<uint8_t>> buffers,
                                                  std::span<size_t> lengths) {
  constexpr size_t kMaxBatch = 64;
  std::array<iovec, kMaxBatch> pieces{};
  std::array<mmsghdr, kMaxBatch> messages{};
  // The smallest of the two spans and 64 limits the batch; with 4 buffers and 5 datagrams waiting,
  // 4 are read and 1 stays queued.
  const size_t count = std::min({buffers.size(), lengths.size(), kMaxBatch});
  for (size_t i = 0; i < count; ++i) {
    pieces[i] = {buffers[i].data(), buffers[i].size()};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int received = ::recvmmsg(fd, messages.data(), unsigned(count), MSG_DONTWAIT, nullptr);
    if (received >= 0) {
      // Only the first `received` lengths are written; the rest keep their old values.
      for (int i = 0; i < received; ++i) lengths[size_t(i)] = messages[size_t(i)].msg_len;
      return size_t(received);
    }
    if (errno == EINTR) continue;
    return unexpected(std::error_code(errno, std::generic_category()));
  }
}

Expected<void, std::error_code> write_packet_once(int fd, std::span<const uint8_t> packet) {
  // No EINTR retry here; an interrupted write comes back as EINTR, which counts as recoverable
  // pressure.
  const ssize_t n = ::write(fd, packet.data(), packet.size());
  if (n < 0) return unexpected(std::error_code(errno, std::generic_category()));
  if (size_t(n) != packet.size()) return unexpected(make_error_code(tun_io_errc::partial_write));
  return {};
}

Expected<size_t, std::error_code> write_packets(int fd, bool datagram_socket,
                                                std::span<const std::span<const uint8_t>> packets) {
  if (packets.empty()) return size_t(0);
  if (datagram_socket) return send_packets(fd, packets);
  size_t written = 0;
  for (const auto& packet : packets) {
    auto once = write_packet_once(fd, packet);
    if (!once) {
      // A failure after some packets went is dropped and the count returned; the next call,
      // starting at the failed packet, meets it again.
      if (written == 0) return unexpected(once.error());
      break;
    }
    ++written;
  }
  return written;
}

bool is_recoverable_write_pressure(const std::error_code& error) {
  // Only OS categories count, so a code of another category that shares an errno number is not
  // taken as pressure.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return false;
  const int v = error.value();
  return v == EAGAIN || v == EWOULDBLOCK || v == ENOBUFS || v == EINTR;
}

Expected<TunDescriptor, TunFdError> TunDescriptor::from_owned_fd(int fd,
                                                                 const boost::asio::any_io_executor& executor) {
  // A negative descriptor has nothing to close.
  if (fd < 0) return unexpected(TunFdError(TunFdError::Kind::Invalid));
  const int flags = ::fcntl(fd, F_GETFL);
  // The checks short-circuit in order: read flags, probe watchability, then add O_NONBLOCK while
  // keeping flags such as O_APPEND. Ownership was taken, so any failure closes the descriptor.
  if (flags < 0 || !is_watchable(fd) || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    return unexpected(TunFdError(TunFdError::Kind::Setup));
  }
  boost::asio::posix::stream_descriptor stream(executor);
  boost::system::error_code ec;
  stream.assign(fd, ec);  // registers with the reactor for read and write readiness
  if (ec) {
    ::close(fd);
    return unexpected(TunFdError(TunFdError::Kind::Setup));
  }
  // The descriptor number is still valid here because the stream now owns it.
  return TunDescriptor(std::move(stream), carries_datagrams(fd));
}

}  // namespace qc::pktstack

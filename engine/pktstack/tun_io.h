#pragma once
// Tunnel descriptor I/O: one IP packet per read and per write, no link header
// (a TUN device opened with IFF_TUN | IFF_NO_PI, or one end of a datagram socket pair).
// The take-over puts the descriptor into non-blocking mode and registers it with the
// event loop's reactor; the primitives below never block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "kit/expected.h"

namespace qc::pktstack {

// Failures of the tunnel descriptor. `Runtime` wraps a data-plane runtime error and
// shows that error's message.
class TunFdError {
 public:
  enum class Kind : uint8_t { Invalid, Setup, Closed, Read, Write, PartialWrite, Runtime };

  explicit TunFdError(Kind kind) : kind_(kind) {}
  static TunFdError runtime(std::string inner_message) {
    TunFdError e(Kind::Runtime);
    e.inner_ = std::move(inner_message);
    return e;
  }
  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const TunFdError& a, const TunFdError& b) { return a.kind_ == b.kind_ && a.inner_ == b.inner_; }

 private:
  Kind kind_;
  std::string inner_;
};

// Reads one packet into `buffer`; 0 means end of stream. Interrupted reads are retried;
// any other failure (would-block included) is returned unchanged.
Expected<size_t, std::error_code> read_packet(int fd, std::span<uint8_t> buffer);
// Reads up to buffers.size() waiting datagrams of a datagram socket in one
// recvmmsg, each into its own buffer, their lengths into `lengths` (a length
// of 0 is an empty datagram); the count read. Never waits: nothing waiting
// is the would-block error. Interrupted calls are retried.
Expected<size_t, std::error_code> receive_packets(int fd, std::span<const std::span<uint8_t>> buffers,
                                                  std::span<size_t> lengths);
// Writes one whole packet once. Fewer bytes written than the packet holds is the error
// `tun_io_errc::partial_write` ("partial packet write"); the packet is never continued.
Expected<void, std::error_code> write_packet_once(int fd, std::span<const uint8_t> packet);
// Writes `packets` in order, as many as the descriptor takes now: one sendmmsg for a
// datagram socket (`datagram_socket`), one write per packet otherwise. Answers how many
// went whole; an error (as write_packet_once's) only when the first did not.
Expected<size_t, std::error_code> write_packets(int fd, bool datagram_socket,
                                                std::span<const std::span<const uint8_t>> packets);
// Whether the same packet should be written again later (EAGAIN, ENOBUFS, EINTR).
bool is_recoverable_write_pressure(const std::error_code& error);

enum class tun_io_errc { partial_write = 1 };
const std::error_category& tun_io_category();
std::error_code make_error_code(tun_io_errc e);

// The owned, reactor-registered tunnel descriptor. Closing it closes the descriptor.
class TunDescriptor {
 public:
  // Takes ownership of `fd` whatever the outcome: a negative descriptor is Invalid
  // (nothing to close); a descriptor whose readiness cannot be waited for (a
  // regular file, /dev/null), or a failure to read or set the status flags or to
  // register with the reactor, closes it and answers Setup.
  static Expected<TunDescriptor, TunFdError> from_owned_fd(int fd, const boost::asio::any_io_executor& executor);

  TunDescriptor(TunDescriptor&&) = default;
  TunDescriptor& operator=(TunDescriptor&&) = default;

  int native_handle() { return stream_.native_handle(); }
  // A datagram socket (one end of a socket pair) rather than a device: batches of
  // packets then cross in one system call.
  bool is_datagram_socket() const { return datagram_socket_; }
  // Readiness waits for the run loop (wait_read / wait_write).
  boost::asio::posix::stream_descriptor& stream() { return stream_; }
  // Debug form; never shows the descriptor number.
  std::string debug_string() const { return "TunDescriptor { fd: [OWNED] }"; }

 private:
  TunDescriptor(boost::asio::posix::stream_descriptor s, bool datagram_socket)
      : stream_(std::move(s)), datagram_socket_(datagram_socket) {}
  boost::asio::posix::stream_descriptor stream_;
  bool datagram_socket_ = false;
};

}  // namespace qc::pktstack

template <>
struct std::is_error_code_enum<qc::pktstack::tun_io_errc> : std::true_type {};

/*
 * Measures how long a TCP connection to a host and port takes to open, and maps failures to a user
 * text and a class word. tcp_connect_latency_ms resolves the name with getaddrinfo and hands up to
 * four addresses in turn to connect_once. connect_once opens a non-blocking socket and waits with
 * poll until the connect settles or the time-out passes. The first success returns its elapsed
 * milliseconds; otherwise the failure of the last address tried is returned.
 */
#include "app/backend/lines/tcp_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::app::lines {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the resolver result, so every return path frees it.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) freeaddrinfo(head);
  }
};

// Connects one address within `timeout`; 0 on success, else the error number.
int connect_once(const addrinfo& address, std::chrono::milliseconds timeout) {
  // The socket is non-blocking, so connect returns EINPROGRESS and the wait can be bounded by poll
  // instead of by the system's own connect time-out.
  int fd = ::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      const auto deadline = Clock::now() + timeout;
      // This stays the result if the deadline passes with no poll event.
      error = ETIMEDOUT;
      for (;;) {
        // Rounded up, so 0.3 ms left becomes a 1 ms poll rather than a zero wait that would spin.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLOUT, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          error = errno;
          break;
        }
        if (ready == 0) continue;  // re-check the deadline
        int so_error = 0;
        socklen_t length = sizeof so_error;
        // Writability only says that the attempt ended; SO_ERROR tells success (0) apart from a
        // refused or unreachable connect.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
        error = so_error;
        break;
      }
    }
  }
  if (error == 0) ::shutdown(fd, SHUT_RDWR);  // its error does not matter
  ::close(fd);
  return error;
}

}  // namespace

ProbeFailure no_endpoint_failure() { return {"缺少线路入口", "no_endpoint"}; }

ProbeFailure connect_failure(int error_number) {
  const char* kind = "tcp_failed";
  switch (error_number) {
    case EACCES:
    case EPERM: kind = "permission_denied"; break;
    case ECONNREFUSED: kind = "tcp_refused"; break;
    case ECONNRESET:
    case ECONNABORTED: kind = "tcp_reset"; break;
    case EHOSTUNREACH:
    case ENETUNREACH: kind = "network_unreachable"; break;
    case ENETDOWN: kind = "network_down"; break;
    case ETIMEDOUT: kind = "tcp_timeout"; break;
    default: break;
  }
  return {std::strerror(error_number), kind};
}

ProbeOutcome tcp_connect_latency_ms(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  AddressList addresses;
  // A name with a NUL byte inside would be cut short by the resolver.
  if (host.find('\0') != std::string::npos) {
    return ProbeFailure{"解析线路入口失败：" + std::string(gai_strerror(EAI_NONAME)), "dns_failed"};
  }
  const std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses.head);
  if (status != 0) {
    std::string text = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    return ProbeFailure{"解析线路入口失败：" + text, "dns_failed"};
  }
  if (!addresses.head) return ProbeFailure{"没有可用入口地址", "dns_empty"};

  ProbeFailure last;
  int tried = 0;
  // Each address gets the full time-out, so four unreachable addresses can take four times that
  // long.
  for (const addrinfo* address = addresses.head; address && tried < 4; address = address->ai_next, ++tried) {
    const auto started = Clock::now();
    int error = connect_once(*address, timeout);
    if (error == 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      // A loopback connect under 1 ms truncates to 0 and is reported as 1, which keeps every
      // success at 1 or more.
      return static_cast<std::uint64_t>(elapsed < 1 ? 1 : elapsed);
    }
    last = connect_failure(error);
  }
  return last;
}

}  // namespace qv::app::lines

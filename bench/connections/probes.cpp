/*
 * Measures short-connection rates from inside a network namespace. run_in enters the namespace on
 * a thread and runs a measuring body there. The bodies use connect_to and exchange, both bounded
 * by a 5 s poll. record counts each successful transaction and keeps at most 200,000 latencies for
 * percentile.
 */
#include "probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace qv::bench {

namespace {

using Clock = std::chrono::steady_clock;
// The transaction count keeps growing past this cap, so the percentiles cover only the first
// 200,000 transactions.
constexpr std::size_t kLatencySamples = 200000;
// A transaction that takes longer than this counts as failed (a lost SYN the
// client would retransmit, a stuck path).
constexpr int kTransactionLimitMs = 5000;

sockaddr_in address_of(const std::string& address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton returns 1 only for a valid dotted IPv4 address. Anything else throws.
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return to;
}

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits for `events` on `fd` within the transaction's limit.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, kTransactionLimitMs);
    if (n > 0) return true;
    // An interrupted poll is retried with the full limit again. A timeout or any other error
    // returns false.
    if (n == 0 || errno != EINTR) return false;
  }
}

// One byte out and the same byte back on a connected blocking socket.
bool exchange(int fd) {
  char byte = 'q';
  // MSG_NOSIGNAL turns a peer that has closed into a failed send rather than SIGPIPE.
  if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
  if (!wait_for(fd, POLLIN)) return false;
  return ::recv(fd, &byte, 1, 0) == 1;
}

// Connects within the transaction's limit.
int connect_to(const sockaddr_in& to) {
  // Non-blocking so that a connect in progress can be bounded by poll. CLOEXEC keeps the
  // descriptor out of child processes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  no_delay(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  int error = errno;
  // After POLLOUT, SO_ERROR holds the connect's outcome. If poll times out, `error` stays
  // EINPROGRESS and the socket is closed.
  if (error == EINPROGRESS && wait_for(fd, POLLOUT)) {
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  }
  if (error == 0) return fd;
  ::close(fd);
  return -1;
}

void record(ProbeResult& result, Clock::time_point begun, Clock::time_point done) {
  ++result.transactions;
  if (result.latency_us.size() < kLatencySamples) {
    result.latency_us.push_back(std::chrono::duration<double, std::micro>(done - begun).count());
  }
}

template <class Body>
ProbeResult run_in(const qc::testing::NetNamespace& ns, Body body) {
  ProbeResult result;
  ns.enter_and_call([&] { result = body(); });
  return result;
}

}  // namespace

double ProbeResult::percentile(double fraction) const {
  if (latency_us.empty()) return 0;
  std::vector<double> sorted = latency_us;
  // Example: for 1000 samples, fraction 0.99 gives index 990, and 1.0 gives 1000, clamped to 999.
  // nth_element works on a copy, so latency_us keeps its order.
  const std::size_t at = std::min(sorted.size() - 1, std::size_t(fraction * double(sorted.size())));
  std::nth_element(sorted.begin(), sorted.begin() + long(at), sorted.end());
  return sorted[at];
}

ProbeResult connection_rate(const qc::testing::NetNamespace& ns, const std::string& address, int first_port, int ports,
                            double seconds) {
  return run_in(ns, [&] {
    ProbeResult result;
    std::vector<sockaddr_in> servers;
    for (int port = first_port; port < first_port + ports; ++port) servers.push_back(address_of(address, port));
    const auto begun = Clock::now();
    const auto end = begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Round robin over the ports: with first_port 7000 and ports 4, the order is 7000, 7001, 7002,
    // 7003, 7000, and so on.
    for (std::size_t next = 0; Clock::now() < end; ++next) {
      const auto start = Clock::now();
      const int fd = connect_to(servers[next % servers.size()]);
      // The socket is closed whether the exchange succeeded or not. A failure is not timed.
      const bool ok = fd >= 0 && exchange(fd);
      if (fd >= 0) ::close(fd);
      if (ok) {
        record(result, start, Clock::now());
      } else {
        ++result.failures;
      }
    }
    // The elapsed time can exceed `seconds` by one transaction, up to the 5 s limit.
    result.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    return result;
  });
}

ProbeResult request_response(const qc::testing::NetNamespace& ns, const std::string& address, int port,
                             double seconds) {
  return run_in(ns, [&] {
    ProbeResult result;
    const int fd = connect_to(address_of(address, port));
    // A failed connect yields one failure and zero seconds, so rate() is 0.
    if (fd < 0) {
      result.failures = 1;
      return result;
    }
    const auto begun = Clock::now();
    const auto end = begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      const auto start = Clock::now();
      if (start >= end) break;
      // The first failed exchange ends the measure, since the connection's state is then unknown.
      if (!exchange(fd)) {
        ++result.failures;
        break;
      }
      record(result, start, Clock::now());
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    ::close(fd);
    return result;
  });
}

void widen_client_ports(const qc::testing::NetNamespace& ns) {
  // The exit status is not checked. The range gives 64512 client ports.
  ns.run("sysctl -qw net.ipv4.ip_local_port_range='1024 65535'");
}

}  // namespace qv::bench

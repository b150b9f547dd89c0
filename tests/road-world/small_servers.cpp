/*
 * Runs small IPv4 test servers, each looping on a thread of its own. TcpServer accepts connections
 * and gives each to a detached thread that answers HTTP, echoes or swallows input. UdpEcho returns
 * every datagram, and DnsServer answers queries from a fixed name map. Every loop polls in 50 ms
 * slices against a stop flag, so each destructor sets the flag, joins the loop thread and only
 * then closes the socket.
 */
#include "road-world/small_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace qc::road {

namespace {

// Throws for any text inet_pton rejects as IPv4, such as a hostname.
sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return in;
}

// SO_REUSEADDR lets a fixed port released by an earlier server be bound again at once. Stream
// sockets also start listening with a backlog of 64. bound_port receives the port actually bound,
// which differs from `port` only when 0 let the kernel pick one.
int bound_socket(int type, const std::string& address, std::uint16_t port, std::uint16_t* bound_port = nullptr) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in = ipv4(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port));
  }
  if (type == SOCK_STREAM) ::listen(fd, 64);
  if (bound_port) {
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    *bound_port = ntohs(in.sin_port);
  }
  return fd;
}

// Waits for input on fd or for `stop`; false when stopping.
bool wait_readable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // Any ready event counts, hangup or error included; the caller's next recv then sees the end
    // and stops.
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

}  // namespace

TcpServer::TcpServer(const std::string& address, std::uint16_t port, Mode mode, std::string body)
    : mode_(mode), body_(std::move(body)) {
  listener_ = bound_socket(SOCK_STREAM, address, port, &port_);
  thread_ = std::thread([this] {
    while (wait_readable(listener_, stop_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // connections_ counts every accepted socket, while active_ counts only those still being
      // served; a failed accept simply waits for the next readiness.
      connections_.fetch_add(1);
      active_.fetch_add(1);
      std::thread([this, fd] {
        serve(fd);
        ::close(fd);
        active_.fetch_sub(1);
      }).detach();
    }
  });
}

TcpServer::~TcpServer() {
  // Once the accept loop is joined and the listener closed, the destructor waits at most 200 × 10
  // ms = 2 s for active_ to reach zero.
  stop_ = true;
  thread_.join();
  ::close(listener_);
  // Connection threads notice the stop within one poll slice.
  for (int i = 0; i < 200 && active_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TcpServer::serve(int fd) {
  char buffer[65536];
  std::string request;
  while (wait_readable(fd, stop_)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    bytes_.fetch_add(static_cast<std::uint64_t>(n));
    if (mode_ == Mode::Echo) {
      if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      continue;
    }
    if (mode_ == Mode::Sink) continue;
    request.append(buffer, static_cast<std::size_t>(n));
    // Http mode waits for the blank line that ends the headers, or answers anyway once 8192 bytes
    // have piled up; any method or path gets the same reply.
    if (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) continue;
    // Content-Length is the body size, for example 4 for "sink", and the connection closes after
    // this single response.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    return;
  }
}

UdpEcho::UdpEcho(const std::string& address, std::uint16_t port) {
  fd_ = bound_socket(SOCK_DGRAM, address, port);
  thread_ = std::thread([this] {
    char buffer[65536];
    while (wait_readable(fd_, stop_)) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // The reply goes to the sender's address; a zero-length datagram is echoed too.
      if (n >= 0) ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

DnsServer::DnsServer(const std::string& address, std::map<std::string, std::string> a_records)
    : records_(std::move(a_records)) {
  fd_ = bound_socket(SOCK_DGRAM, address, 53);
  thread_ = std::thread([this] {
    std::uint8_t query[512];
    while (wait_readable(fd_, stop_)) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Datagrams shorter than the 12-byte header are dropped and not counted.
      if (n < 12) continue;
      queries_.fetch_add(1);
      // The question: labels up to the zero byte, then type and class.
      std::size_t at = 12;
      std::string name;
      while (at < static_cast<std::size_t>(n) && query[at] != 0) {
        const std::size_t label = query[at];
        // Lengths above 63 are not plain labels, and a label reaching the end of the datagram
        // stops the walk.
        if (label > 63 || at + 1 + label >= static_cast<std::size_t>(n)) break;
        if (!name.empty()) name += '.';
        // Names are lowercased, so Direct.Test finds the key direct.test, and a key holding
        // capitals never matches.
        for (std::size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(query[at + 1 + i]));
        at += 1 + label;
      }
      if (at + 5 > static_cast<std::size_t>(n)) continue;
      const std::uint16_t type = static_cast<std::uint16_t>((query[at + 1] << 8) | query[at + 2]);
      // The question ends after the zero byte plus two bytes each for type and class; the reply
      // starts as a copy of the header and question.
      const std::size_t question_end = at + 5;
      std::vector<std::uint8_t> reply(query, query + question_end);
      reply[2] = 0x81;  // response, recursion desired
      reply[3] = 0x80;  // recursion available
      // The header now counts one question and no answer, authority or additional records.
      reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
      reply[4] = 0;
      reply[5] = 1;
      const auto record = records_.find(name);
      if (record == records_.end()) {
        reply[3] |= 3;  // NXDOMAIN
      } else if (type == 1) {
        // Only this branch raises the answer count to one and appends a record, with the address
        // bytes kept in network order as inet_pton wrote them.
        reply[7] = 1;
        in_addr address{};
        ::inet_pton(AF_INET, record->second.c_str(), &address);
        const std::uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.insert(reply.end(), answer, answer + sizeof answer);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
        reply.insert(reply.end(), bytes, bytes + 4);
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

DnsServer::~DnsServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

}  // namespace qc::road

#pragma once
// Loopback helpers of the preparation tests: a loop runner, a trace service
// answering "loc=XX", a scripted DNS responder and a silent TCP server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "contract/timeout_policy.h"
#include "prepare/preparation_context.h"
#include "support/loopback.h"
#include "support/run_with_limit.h"

namespace qc::prepare::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Runs one coroutine on `io` until it ends, bounded in time.
template <class T>
T run_on_loop(asio::io_context& io, asio::awaitable<T> operation,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto result = qc::testing::run_with_limit(io, std::move(operation), limit);
  if (!result) throw std::runtime_error("operation did not finish in time");
  return std::move(*result);
}

// Keeps `io` running for `span` (lets background tasks progress).
inline void run_for(asio::io_context& io, std::chrono::milliseconds span) {
  io.restart();
  io.run_for(span);
  io.restart();
}

using ::qc::testing::bind_loopback;

// A port on 127.0.0.1 where nothing listens.
inline unsigned short dead_port() {
  unsigned short port = 0;
  int fd = bind_loopback(SOCK_STREAM, port);
  ::close(fd);
  return port;
}

// Answers every connection with `response` once the request's header ended,
// then closes. Counts the requests it saw and keeps the last one.
class TraceServer {
 public:
  struct Raw {};
  explicit TraceServer(std::string country)
      : TraceServer("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nip=192.0.2.1\nloc=" + country + "\nwarp=off\n",
                    Raw{}) {}
  TraceServer(std::string response, Raw) : response_(std::move(response)) {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        {
          std::lock_guard guard(lock_);
          last_ = request;
        }
        ++requests_;
        ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        ::close(c);
      }
    });
  }
  ~TraceServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string last_request() {
    std::lock_guard guard(lock_);
    return last_;
  }

 private:
  std::string response_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex lock_;
  std::string last_;
  std::thread thread_;
};

// Accepts connections and never answers (a server that hangs).
class SilentTcpServer {
 public:
  SilentTcpServer() {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 64);
  }
  ~SilentTcpServer() { ::close(fd_); }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A UDP responder on loopback: `reply` maps each query to an answer (empty:
// stay silent). Every query is logged with a sequence number shared by all
// responders of a test.
class DnsResponder {
 public:
  using Reply = std::function<Bytes(const Bytes& query)>;
  struct Seen {
    int sequence;
    Bytes query;
  };

  DnsResponder(std::atomic<int>& sequence, Reply reply) : sequence_(sequence), reply_(std::move(reply)) {
    fd_ = bind_loopback(SOCK_DGRAM, port_);
    thread_ = std::thread([this] {
      Bytes buffer(65536);
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0 || stop_) return;
        Bytes query(buffer.begin(), buffer.begin() + n);
        {
          std::lock_guard guard(lock_);
          seen_.push_back({sequence_++, query});
        }
        Bytes answer = reply_(query);
        if (!answer.empty())
          ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
      }
    });
  }
  ~DnsResponder() {
    stop_ = true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(s);
    thread_.join();
    ::close(fd_);
  }
  asio::ip::udp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }
  std::vector<Seen> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  std::atomic<int>& sequence_;
  Reply reply_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// The query's type (A 1, AAAA 28).
inline std::uint16_t query_type(const Bytes& query) {
  return static_cast<std::uint16_t>(query[query.size() - 4] << 8 | query[query.size() - 3]);
}

// A reply to `query`: header copied with QR set, the question echoed, then
// the given answer records (each pointing at the question name).
struct Record {
  std::uint16_t type;
  Bytes data;
};
inline Bytes reply_to(const Bytes& query, const std::vector<Record>& records, std::uint8_t flags_low = 0x80) {
  Bytes reply(query);
  reply[2] = 0x81;
  reply[3] = flags_low;
  reply[7] = static_cast<std::uint8_t>(records.size());
  for (const auto& r : records) {
    reply.insert(reply.end(), {0xC0, 0x0C, static_cast<std::uint8_t>(r.type >> 8), static_cast<std::uint8_t>(r.type),
                               0x00, 0x01, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(r.data.size())});
    reply.insert(reply.end(), r.data.begin(), r.data.end());
  }
  return reply;
}

inline contract::TimeoutPolicy timeouts(std::chrono::milliseconds connect = std::chrono::milliseconds(2000)) {
  return contract::TimeoutPolicy::create(connect, std::chrono::seconds(5), std::chrono::seconds(60)).value();
}

inline CandidatePreparationContext context_with(std::vector<asio::ip::udp::endpoint> servers = {},
                                                std::chrono::milliseconds connect = std::chrono::milliseconds(2000)) {
  runtime::StartConfig config;
  return CandidatePreparationContext::make(config, std::move(servers), timeouts(connect), nullptr);
}

}  // namespace qc::prepare::testing

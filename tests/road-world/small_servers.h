#pragma once
// The small servers of the road, each on its own thread in the namespace that
// made it: plain HTTP pages (the sinks, the trace endpoints), TCP and UDP
// echoes, and a resolver with fixed answers.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace qc::road {

// A TCP listener on its own thread: answers one HTTP request per connection
// with a fixed body, or echoes what it reads.
class TcpServer {
 public:
  enum class Mode { Http, Echo, Sink };
  TcpServer(const std::string& address, std::uint16_t port, Mode mode, std::string body = {});
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::uint64_t connections() const { return connections_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  void serve(int fd);
  int listener_ = -1;
  std::uint16_t port_ = 0;
  Mode mode_;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<int> active_{0};
  std::thread thread_;
};

// Answers every datagram with the same bytes.
class UdpEcho {
 public:
  UdpEcho(const std::string& address, std::uint16_t port);
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The rule pack's resolver: A records for the names it knows, NXDOMAIN otherwise.
class DnsServer {
 public:
  DnsServer(const std::string& address, std::map<std::string, std::string> a_records);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;
  std::uint64_t queries() const { return queries_.load(); }

 private:
  int fd_ = -1;
  std::map<std::string, std::string> records_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> queries_{0};
  std::thread thread_;
};

}  // namespace qc::road

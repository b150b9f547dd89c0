// The VLESS request header and response prefix against Debian's v2ray as an
// independent VLESS server (plain TCP, no flow): v2ray must accept our header,
// reach the loopback target it names, and answer with a prefix we parse.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "vless/request.h"

namespace qc::vless::testing {
namespace {

// Returns the number that bind_loopback leaves in port, after closing that socket so v2ray can
// bind the same number; nothing holds the port in between.
unsigned short free_port() {
  unsigned short port = 0;
  ::close(bind_loopback(SOCK_STREAM, port));
  return port;
}

int connect_loopback(unsigned short port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Returns -1 while nothing listens yet, and the readiness loop in V2rayServer relies on that.
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  // The five-second receive timeout makes recv in exchange fail instead of blocking forever when
  // the server stays silent, and that failure ends its loop.
  timeval limit{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

// Runs v2ray as a child process with a VLESS inbound on a free loopback port that accepts only
// kUserId over plain TCP, plus a freedom outbound. It then polls the port up to 100 times 50 ms
// apart, about five seconds, before it reports ready.
class V2rayServer {
 public:
  V2rayServer() {
    port_ = free_port();
    // The process id in the path keeps parallel test processes from sharing one config file.
    config_ = "/tmp/qv-v2ray-" + std::to_string(::getpid()) + ".json";
    std::ofstream(config_) << R"({"log":{"loglevel":"none"},
 "inbounds":[{"listen":"127.0.0.1","port":)" << port_ << R"(,"protocol":"vless",
   "settings":{"clients":[{"id":")" << kUserId << R"("}],"decryption":"none"},
   "streamSettings":{"network":"tcp","security":"none"}}],
 "outbounds":[{"protocol":"freedom","settings":{}}]})";
    pid_ = ::fork();
    // In the child, exec replaces the process; _exit(127) keeps a failed exec from returning into
    // the test as a second copy.
    if (pid_ == 0) {
      ::execl("/usr/bin/v2ray", "v2ray", "-config", config_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      int s = connect_loopback(port_);
      if (s >= 0) {
        ::close(s);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Terminates and reaps the child before deleting the config; when fork failed, only the file is
  // removed.
  ~V2rayServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(config_.c_str());
  }
  bool ready() const { return ready_; }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_;
  std::string config_;
  bool ready_ = false;
};

// Sends header + payload, parses the response prefix, returns the echoed payload.
Bytes exchange(unsigned short port, const Bytes& header, const Bytes& payload, std::size_t& prefix_length) {
  int s = connect_loopback(port);
  Bytes first = header;
  first.insert(first.end(), payload.begin(), payload.end());
  ::send(s, first.data(), first.size(), MSG_NOSIGNAL);
  Bytes received;
  std::uint8_t buffer[4096];
  prefix_length = 0;
  // Reads until the prefix is complete and at least the payload's length has come back after it. A
  // closed socket, the receive timeout or a refused version ends the loop early.
  for (;;) {
    ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.insert(received.end(), buffer, buffer + n);
    auto step = decode_response_prefix(received);
    if (!step) break;
    if (step->complete()) {
      const auto& done = std::get<ResponsePrefix::Complete>(step->step);
      // The version byte plus the addon-length byte plus the addons, which is 2 when there are
      // none.
      prefix_length = 2 + done.addons.size();
      if (done.remaining.size() >= payload.size()) break;
    }
  }
  ::close(s);
  // Without a complete prefix the result is empty, and the refused-user check relies on that.
  if (prefix_length == 0) return {};
  return Bytes(received.begin() + static_cast<long>(prefix_length), received.end());
}

TEST(V2rayInterop, PlainVlessHeaderIsAcceptedByV2ray) {
  if (::access("/usr/bin/v2ray", X_OK) != 0) GTEST_SKIP() << "Debian's v2ray is not installed (scripts/deps/vless.apt)";
  V2rayServer v2ray;
  ASSERT_TRUE(v2ray.ready());
  TcpEcho echo;
  UserId id = *UserId::parse(kUserId);
  Bytes payload = pattern(3000, 11);
  // Both a literal address and a name that v2ray must resolve itself have to reach the echo
  // server.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Bytes header = TcpRequestHeader{id, *contract::Destination::parse(host, echo.port())}.encode();
    std::size_t prefix = 0;
    Bytes echoed = exchange(v2ray.port(), header, payload, prefix);
    EXPECT_EQ(prefix, 2u) << host;
    EXPECT_EQ(echoed, payload) << host;
  }
  // Another user id: v2ray refuses it and no response prefix arrives.
  UserId stranger = *UserId::parse("00000000-0000-4000-8000-000000000001");
  std::size_t prefix = 0;
  Bytes header = TcpRequestHeader{stranger, loopback(echo.port())}.encode();
  // Only a missing prefix passes: either the close or the receive timeout ends the exchange with
  // nothing.
  EXPECT_TRUE(exchange(v2ray.port(), header, payload, prefix).empty());
  EXPECT_EQ(prefix, 0u);
}

}  // namespace
}  // namespace qc::vless::testing

/*
 * Shared test fixtures start the REALITY test server process and provide blocking loopback TCP and
 * UDP echo servers, each served by its own threads. They also build client configs from the small
 * ClientSettings struct and run one coroutine on an io_context under a time limit. A test usually
 * goes server_settings, then ServerProcess, then make_client, which fills in the server's public
 * key and trusts its test CA, then run_on_loop on an exchange against an echo port. pattern makes
 * repeatable payloads, and read_exactly gathers a stream's reads.
 */
#pragma once
// Shared pieces of the client tests against the REALITY test server: the
// server process, loopback echo targets, and a loop that runs one coroutine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/reality-server/harness.h"
#include "support/loopback.h"
#include "support/run_with_limit.h"
#include "vless/client.h"

namespace qc::vless::testing {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kUserId = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
// 32 bytes 0x41..0x60: a fixed server key for the tests.
inline constexpr const char* kServerPrivateKey = "QUWGWKUHV6eQJvdKKK4PFSDQW9MNSdsPGEjkHG7jX8K";
inline constexpr const char* kShortId = "0a1b";

// Runs one coroutine on a fresh loop, bounded in time.
template <class T>
T run_on_loop(asio::io_context& io, asio::awaitable<T> operation, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto result = qc::testing::run_with_limit(io, std::move(operation), limit);
  // run_with_limit gives back an empty result when the limit passes; the throw fails the test
  // where it would otherwise hang.
  if (!result) throw std::runtime_error("operation did not finish in time");
  return std::move(*result);
}

using ::qc::testing::bind_loopback;

// A loopback TCP server that echoes every connection until it ends.
class TcpEcho {
 public:
  // The accept loop starts one detached thread per connection, which echoes until the peer ends or
  // a send falls short, then half-closes.
  TcpEcho() {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buffer[65536];
          for (;;) {
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // A short send ends the connection; MSG_NOSIGNAL turns a send to a closed peer into an
            // error rather than a SIGPIPE.
            if (::send(c, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    });
  }
  // The destructor relies on shutdown and close of the listening socket to make the blocked accept
  // fail, so the accept thread returns and join can finish; connection threads are detached and
  // not joined.
  ~TcpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_;
  std::thread thread_;
};

// A loopback UDP server that answers every datagram with "re:" + the datagram.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = bind_loopback(SOCK_DGRAM, port_);
    thread_ = std::thread([this] {
      char buffer[70000];
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        // Receiving at buffer + 3 leaves room to put the "re:" prefix in front in place, so a
        // datagram can be at most 69997 bytes.
        ssize_t n = ::recvfrom(fd_, buffer + 3, sizeof buffer - 3, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        // stop_ is checked after the receive, so the wake-up datagram sent by the destructor is
        // not answered.
        if (n < 0 || stop_) return;
        std::memcpy(buffer, "re:", 3);
        ::sendto(fd_, buffer, static_cast<std::size_t>(n) + 3, 0, reinterpret_cast<sockaddr*>(&from), from_length);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // A datagram to ourselves wakes the blocking receive.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(s);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// QV_REALITY_SERVER_PATH must be defined when this header is compiled.
inline std::string server_binary() { return QV_REALITY_SERVER_PATH; }

inline reality_peer::ServerProcess::Settings server_settings(std::vector<std::string> faults = {}) {
  reality_peer::ServerProcess::Settings settings;
  settings.private_key = kServerPrivateKey;
  settings.user_id = kUserId;
  settings.short_ids = {kShortId};
  settings.faults = std::move(faults);
  return settings;
}

// Reads only the first PEM certificate in the file and returns it as DER; a missing file or an
// unreadable certificate gives an empty list.
inline std::vector<Bytes> read_ca(const std::string& path) {
  std::vector<Bytes> out;
  FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return out;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (!cert) return out;
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  out.emplace_back(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// The defaults match server_settings; an empty public_key makes make_client take the running
// server's key.
struct ClientSettings {
  std::string public_key{};
  std::string server_name = "reality.test";
  std::string short_id = kShortId;
  std::uint64_t padding = 256;
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds handshake{3000};
  contract::SharedSocketProtector protector{};
  std::shared_ptr<VlessRealityVisionClient> relay{};
  bool trust_test_ca = true;
};

inline core::VlessRealityVisionConfig endpoint_for(const ClientSettings& s) {
  core::VlessRealityVisionConfig endpoint;
  endpoint.server = "127.0.0.1";
  endpoint.server_name = s.server_name;
  endpoint.user_id = core::SecretString(std::string_view(kUserId));
  endpoint.public_key = s.public_key;
  endpoint.short_id = s.short_id;
  endpoint.fingerprint = "chrome";
  return endpoint;
}

inline VlessRealityVisionRuntimeOptions options_for(unsigned short port, const ClientSettings& s) {
  return VlessRealityVisionRuntimeOptions{
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      *contract::TimeoutPolicy::create(s.connect, s.handshake, std::chrono::seconds(60)),
      {26, 3, 27},
      s.padding,
      s.protector,
      false,
      s.relay};
}

inline std::shared_ptr<VlessRealityVisionClient> make_client(reality_peer::ServerProcess& server,
                                                             ClientSettings settings) {
  if (settings.public_key.empty()) settings.public_key = server.public_key();
  auto config = VlessRealityVisionClientConfig::from_endpoint(endpoint_for(settings), options_for(server.port(), settings));
  if (!config) return nullptr;
  // The trust anchors become the test server's CA alone, so cover certificates signed by it
  // verify.
  if (settings.trust_test_ca) config->trust_anchors = reality::RootStore{false, read_ca(server.ca_path())};
  auto client = VlessRealityVisionClient::create(std::move(*config));
  // Any refusal returns nullptr, so callers check the result with ASSERT_TRUE.
  return client ? *client : nullptr;
}

inline contract::Destination loopback(unsigned short port) { return *contract::Destination::parse("127.0.0.1", port); }

// Byte i is seed + 31·i + i/256, cut to 8 bits; for seed 1 it starts 1, 32, 63. Since 31 is odd,
// 31·i repeats every 256 bytes, and the i/256 term makes each 256-byte block differ from the one
// before.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// Reads exactly `size` bytes (or until the stream ends or fails).
inline asio::awaitable<Expected<Bytes, VlessRealityVisionRuntimeError>> read_exactly(VlessRealityVisionStream& stream,
                                                                                    std::size_t size) {
  Bytes out;
  Bytes buffer(32768);
  // Stops early with fewer bytes when the stream ends, and may return more than `size` when the
  // last read goes past it.
  while (out.size() < size) {
    auto n = co_await stream.read(buffer);
    if (!n) co_return unexpected(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
  co_return out;
}

}  // namespace qc::vless::testing

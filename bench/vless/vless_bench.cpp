// Prints the throughput (MB/s) of one proxied TCP stream through the
// VLESS+REALITY+Vision client and the REALITY test server into a loopback
// sink, next to a plain OpenSSL TLS 1.3 connection over loopback measured in
// the same run. Rounds alternate between the two and are long enough (1 GiB)
// that a loaded machine's swings even out; the ratio printed is the median of
// the rounds' own ratios, each round pairing two back-to-back measurements.
// Usage: vless_bench [MiB per round, default 1024] [rounds, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "e2e_support.h"

using namespace qc::vless;
using namespace qc::vless::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what it receives on every connection; `total` is shared.
class Sink {
 public:
  // Binds a loopback stream socket, with bind_loopback filling in port_, and starts a detached
  // acceptor thread. Each accepted connection gets its own detached reader thread that adds its
  // byte counts to total until recv returns 0 or an error. The threads capture `this`, so the Sink
  // must outlive them; main keeps it until it returns.
  Sink() {
    fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(fd_, 8);
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          // One static buffer serves every reader thread; its contents are never looked at, only
          // the counts returned by recv.
          static char buffer[1 << 16];
          for (;;) {
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            // total is atomic, so concurrent connections add without losing updates.
            total += static_cast<std::uint64_t>(n);
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  unsigned short port() const { return port_; }
  // Cumulative over every connection and every round and never reset, so callers measure the
  // difference from a value read earlier.
  std::atomic<std::uint64_t> total{0};

 private:
  int fd_;
  unsigned short port_;
};

double vless_round(std::shared_ptr<VlessRealityVisionClient> client, Sink& sink, std::size_t bytes, std::string& error) {
  asio::io_context io;
  // The loop advances by whole 16384-byte chunks, so a size that is not a multiple is rounded up:
  // 20000 bytes sends two chunks, 32768 bytes.
  Bytes chunk = pattern(16384, 1);
  std::uint64_t before = sink.total.load();
  // The clock starts before open_tcp, so the tunnel's connect and handshake count towards the
  // round.
  auto started = Clock::now();
  auto ok = run_on_loop(io, [&]() -> asio::awaitable<bool> {
    auto stream = co_await client->open_tcp(loopback(sink.port()));
    if (!stream) {
      error = stream.error().message();
      co_return false;
    }
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
      auto written = co_await (*stream)->write_all(chunk);
      if (!written) {
        error = written.error().message();
        co_return false;
      }
    }
    co_return static_cast<bool>(co_await (*stream)->close());
  }(), std::chrono::seconds(300));
  // A zero result marks the round as failed; main leaves it out of the ratios.
  if (!ok) return 0;
  while (sink.total.load() - before < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The time is read only after the sink has seen the data, so it covers delivery through the
  // server, not just the hand-off to the client.
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return static_cast<double>(bytes) / seconds / 1e6;
}

// Plain OpenSSL on both ends, TLS 1.3, default suite choice, over loopback.
double openssl_round(std::size_t bytes) {
  // Each round makes a fresh P-256 key and a self-signed certificate. The client context does not
  // turn on peer verification, so the handshake accepts that certificate.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 means an X.509 v3 certificate.
  X509_set_version(cert, 2);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  // Valid from 60 s before now until one hour after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(server_ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate(server_ctx, cert);
  SSL_CTX_use_PrivateKey(server_ctx, key);
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION);

  // The address is zeroed, so the bind uses port 0. getsockname then writes the port the kernel
  // chose back into `address`, which the client connects to.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::atomic<std::uint64_t> received{0};
  // Accepts exactly one connection and reads until SSL_read returns 0 or less, on close_notify or
  // EOF, adding the decrypted bytes to `received`.
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      static char buffer[1 << 16];
      for (;;) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        received += static_cast<std::uint64_t>(n);
      }
    }
    SSL_free(ssl);
    ::close(c);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Timing starts before connect so that the TCP and TLS handshakes count, as in vless_round.
  auto started = Clock::now();
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  SSL* ssl = SSL_new(client_ctx);
  SSL_set_fd(ssl, fd);
  double result = 0;
  if (SSL_connect(ssl) == 1) {
    Bytes chunk = pattern(16384, 1);
    // SSL_write's result is not checked; the size is rounded up to whole chunks as in vless_round.
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size()));
    // close_notify followed by FIN ends the server's read loop. join() waits for it, so `received`
    // is final before the rate is computed.
    SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    server.join();
    // The rate uses what the server actually decrypted, not the requested `bytes`.
    result = static_cast<double>(received.load()) / std::chrono::duration<double>(Clock::now() - started).count() / 1e6;
  } else {
    // After a failed handshake both directions are shut so the server thread can finish and be
    // joined; the result stays 0.
    ERR_print_errors_fp(stderr);
    ::shutdown(fd, SHUT_RDWR);
    server.join();
  }
  SSL_free(ssl);
  ::close(fd);
  ::close(listener);
  // Contexts, certificate and key are freed only after both SSL objects that used them.
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument reads as 0 through atoi. MiB become bytes by shifting: 1024 << 20 =
  // 1073741824.
  std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 1024;
  // At least one round is always run.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::size_t bytes = mib << 20;
  // One REALITY server process and one client serve every round.
  reality_peer::ServerProcess server(server_binary(), server_settings());
  if (!server.ready()) {
    std::fprintf(stderr, "the REALITY test server did not start\n");
    return 1;
  }
  Sink sink;
  auto client = make_client(server, {});
  double best_vless = 0, best_openssl = 0;
  std::vector<double> ratios;
  std::string error;
  for (int round = 0; round < rounds; ++round) {
    // Both measurements run back to back in each round, so each ratio compares two runs taken
    // under similar load.
    const double vless = vless_round(client, sink, bytes, error);
    const double openssl = openssl_round(bytes);
    best_vless = std::max(best_vless, vless);
    best_openssl = std::max(best_openssl, openssl);
    // A round gives a ratio only when both sides measured a non-zero rate.
    if (vless > 0 && openssl > 0) ratios.push_back(vless / openssl);
  }
  // After sorting, index size/2 is the median; with an even count it takes the upper middle, e.g.
  // index 2 of 4.
  std::sort(ratios.begin(), ratios.end());
  // The rates printed are the best of all rounds, while the ratio is the median of per-round
  // ratios, so it need not equal best_vless / best_openssl.
  std::printf("payload per round: %zu MiB, best of %d rounds\n", mib, rounds);
  if (best_vless > 0)
    std::printf("vless_reality_vision_stream: %.1f MB/s\n", best_vless);
  else
    std::printf("vless_reality_vision_stream: unavailable (%s)\n", error.c_str());
  std::printf("openssl_tls13_loopback:      %.1f MB/s\n", best_openssl);
  if (!ratios.empty())
    std::printf("ratio: %.2f median of %zu rounds (%.2f to %.2f; aim: at least 0.70)\n", ratios[ratios.size() / 2],
                ratios.size(), ratios.front(), ratios.back());
  return 0;
}

// The Asio stream over real loopback TCP: an in-test OpenSSL server on a
// thread, and `openssl s_server` as a separate process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <chrono>
#include <future>
#include <thread>

#include "openssl_peer.h"
#include "support/loopback.h"
#include "tls/tls_stream.h"

namespace qc::tls::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A listening loopback socket; returns its port.
int listen_loopback(int& fd) {
  unsigned short port = 0;
  // bind_loopback fills port with the bound port; a backlog of 4 is enough for these tests.
  fd = qc::testing::bind_loopback(SOCK_STREAM, port);
  ::listen(fd, 4);
  return port;
}

template <class F>
auto run_coro(F f) {
  // The io_context runs on the calling thread for at most 20 seconds, and the coroutine's result
  // is taken from the future.
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(io), asio::use_future);
  io.run_for(std::chrono::seconds(20));
  return fut.get();
}

asio::awaitable<Expected<std::unique_ptr<TlsStream>, TlsError>> open_stream(asio::io_context& io, int port,
                                                                         std::shared_ptr<ClientConfig> cfg) {
  tcp::socket sock(io);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), asio::use_awaitable);
  // "localhost" is the name the test certificate's SAN carries, so verification succeeds.
  auto conn = ClientConnection::create(std::move(cfg), "localhost");
  if (!conn) co_return unexpected(conn.error());
  auto stream = std::make_unique<TlsStream>(std::move(sock), std::move(*conn));
  auto hs = co_await stream->handshake();
  if (!hs) co_return unexpected(hs.error());
  co_return std::move(stream);
}

// The server writes one TLS record, then plain bytes straight on the socket:
// after switch_to_raw_read the client must find those bytes unread.
TEST(TlsStreamTest, EchoThenRawReadSwitchKeepsFollowingBytes) {
  int lfd;
  int port = listen_loopback(lfd);
  auto cert = std::make_shared<TestCert>(make_cert(KeyType::p256));
  std::thread server([lfd, cert] {
    int fd = ::accept(lfd, nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert->cert);
    SSL_CTX_use_PrivateKey(ctx, cert->key);
    // No session tickets, so after the handshake only the test's own writes come from the server.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char buf[64];
      int n = SSL_read(ssl, buf, sizeof(buf));
      // A failed read yields n <= 0, which is clamped to 0 so the reply is just "echo:".
      std::string reply = "echo:" + std::string(buf, size_t(std::max(n, 0)));
      SSL_write(ssl, reply.data(), int(reply.size()));
      // "echo:hi" (7 bytes) and "direct" (6) go out as two records, then RAWBYTES is written on
      // the socket outside TLS.
      SSL_write(ssl, "direct", 6);
      ::write(fd, "RAWBYTES", 8);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::shutdown(fd, SHUT_WR);
    char sink[256];
    // After half-closing, the server reads until the client closes, so it never closes with unread
    // input, which would reset the connection and could lose bytes the client has not read.
    while (::read(fd, sink, sizeof(sink)) > 0) {
    }
    ::close(fd);
  });
  auto cfg = config_trusting(*cert);
  std::string got = run_coro([&](asio::io_context& io) -> asio::awaitable<std::string> {
    auto s = co_await open_stream(io, port, cfg);
    if (!s) co_return "handshake: " + s.error().message;
    auto& stream = **s;
    if (!co_await stream.write_all({reinterpret_cast<const uint8_t*>("hi"), 2})) co_return "write failed";
    std::string out;
    uint8_t buf[64];
    // 13 is the 7 + 6 plaintext bytes of the two records; the loop stops there so RAWBYTES is
    // never taken as a record.
    while (out.size() < 13) {
      auto n = co_await stream.read_some(buf);
      if (!n || *n == 0) co_return "read failed";
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    // TlsStream reads records by exact length, so nothing past the second record has been pulled
    // off the socket and no plaintext is held.
    auto held = stream.switch_to_raw_read();
    if (!held || !held->empty()) co_return "unexpected held plaintext";
    for (;;) {
      auto n = co_await stream.read_some(buf);
      if (!n) co_return "raw read failed";
      // End of file here comes from the server's SHUT_WR.
      if (*n == 0) break;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return out;
  });
  server.join();
  ::close(lfd);
  EXPECT_EQ(got, "echo:hidirectRAWBYTES");
}

class OpensslProcessTest : public ::testing::TestWithParam<const char*> {};

TEST_P(OpensslProcessTest, SServerReversesALine) {
  if (std::system("which openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl binary not installed";
  auto cert = make_cert(KeyType::rsa);
  std::string dir = ::testing::TempDir();
  // Process id plus suite name keep parallel runs and parameters from writing the same files.
  std::string tag = std::to_string(getpid()) + "_" + GetParam();
  std::string cert_path = dir + "s_server_cert_" + tag + ".pem", key_path = dir + "s_server_key_" + tag + ".pem";
  FILE* f = fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert.cert);
  fclose(f);
  f = fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, cert.key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  int probe;
  // The port is found by binding and closing a probe socket, then passing the number to s_server.
  int port = listen_loopback(probe);
  ::close(probe);
  pid_t pid = fork();
  if (pid == 0) {
    // s_server's output goes to /dev/null; if exec fails the child exits with status 127.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert_path.c_str(), "-key",
           key_path.c_str(), "-tls1_3", "-ciphersuites", GetParam(), "-rev", "-quiet",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait (bounded) until it listens.
  bool up = false;
  // Up to 100 tries 50 ms apart, about five seconds, until a connect succeeds; each probe socket
  // is closed at once.
  for (int i = 0; i < 100 && !up; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  auto cfg = std::make_shared<ClientConfig>();
  cfg->verifier = WebPkiVerifier::with_roots({cert.der});
  std::string got = run_coro([&](asio::io_context& io) -> asio::awaitable<std::string> {
    auto s = co_await open_stream(io, port, cfg);
    if (!s) co_return "handshake: " + s.error().message;
    auto& stream = **s;
    if (!co_await stream.write_all({reinterpret_cast<const uint8_t*>("hello\n"), 6})) co_return "write failed";
    std::string out;
    uint8_t buf[4096];
    // With -rev s_server answers each line reversed, so "olleh" shows the round trip worked.
    while (out.find("olleh") == std::string::npos) {
      auto n = co_await stream.read_some(buf);
      if (!n || *n == 0) co_return out + " [read ended]";
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    // The suite is read before closing and reported with the result, so one comparison checks both
    // the data and the negotiation.
    auto suite = stream.connection().handshake().cipher_suite();
    if (!co_await stream.close()) co_return "close failed";
    co_return "ok " + std::to_string(suite);
  });
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::string name = GetParam();
  // Maps each parameter to its TLS 1.3 code point, so the test also checks that the negotiated
  // suite is the one s_server was limited to.
  int expected = name == "TLS_AES_128_GCM_SHA256" ? 0x1301 : name == "TLS_AES_256_GCM_SHA384" ? 0x1302 : 0x1303;
  EXPECT_EQ(got, "ok " + std::to_string(expected));
}

INSTANTIATE_TEST_SUITE_P(Suites, OpensslProcessTest,
                         ::testing::Values("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // Only letters and digits of the suite name are kept for the test name.
                           std::string s = i.param;
                           std::string out;
                           for (char c : s)
                             if (isalnum(static_cast<unsigned char>(c))) out.push_back(c);
                           return out;
                         });

}  // namespace
}  // namespace qc::tls::testing

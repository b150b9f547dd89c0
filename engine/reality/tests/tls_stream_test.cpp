// The REALITY TLS stream over a scripted transport: record framing limits,
// early ends, time-outs and settings checks, and the sealed session id of the
// real ClientHello opened with the server's key on plain OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <deque>

#include "reality/tls_stream.h"
#include "support/run_with_limit.h"

namespace qc::reality {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Hands out scripted chunks, then ends the stream or never answers.
struct Script {
  // Chunks are handed out in order. A read takes at most the buffer size from the front chunk and
  // leaves the rest for the next read.
  std::deque<Bytes> reads;
  // When true, reads after the last chunk wait an hour instead of ending, so only the stream's
  // handshake deadline stops them.
  bool hang_at_end = false;
  // Every write is recorded whole and in order. The sealed-hello test reads the first one as the
  // ClientHello record.
  std::vector<Bytes> writes;
};

// The script is shared so a test can inspect the writes after the stream has taken ownership of
// the transport.
class ScriptedTransport final : public RealityTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  asio::awaitable<std::optional<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    if (script_->reads.empty()) {
      // Returning 0 reports the end of the stream.
      if (!script_->hang_at_end) co_return std::size_t{0};
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      // as_tuple keeps a cancelled wait from throwing, and the cancelled read then reports failure
      // as nullopt.
      auto [error] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)error;
      co_return std::nullopt;
    }
    Bytes& front = script_->reads.front();
    std::size_t n = std::min(buffer.size(), front.size());
    std::memcpy(buffer.data(), front.data(), n);
    // The consumed prefix is dropped, so a chunk larger than the buffer is served over several
    // reads.
    front.erase(front.begin(), front.begin() + static_cast<long>(n));
    if (front.empty()) script_->reads.pop_front();
    co_return n;
  }
  asio::awaitable<std::optional<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
    script_->writes.emplace_back(bytes.begin(), bytes.end());
    co_return bytes.size();
  }
  asio::awaitable<bool> close() override { co_return true; }
  const char* name() const noexcept override { return "relay"; }

 private:
  std::shared_ptr<Script> script_;
};

// Fixed server private key. test_config publishes its X25519 public key, and the sealed-hello test
// opens the token with it.
constexpr std::array<std::uint8_t, 32> kServerSecret = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                                                        0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x50,
                                                        0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                                        0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

// The short id is 0a 1b with the remaining six bytes zero, and client_version keeps its default
// 26.3.27.
RealityClientConfig test_config() {
  RealityClientConfig config;
  config.server_public_key = *x25519_public_key(SecretBytes<32>(std::span<const std::uint8_t, 32>(kServerSecret)));
  config.short_id = {0x0a, 0x1b};
  return config;
}

// Runs one connect on a fresh io_context under a 10-second outer limit, separate from the
// handshake limit passed in.
Expected<RealityTlsStream::Ptr, RealityError> connect(std::shared_ptr<Script> script, std::string name = "reality.test",
                                                      Duration handshake = std::chrono::seconds(2)) {
  asio::io_context io;
  auto result = qc::testing::run_with_limit(
      io,
      RealityTlsStream::connect_over_transport(std::make_unique<ScriptedTransport>(script), name, test_config(),
                                               handshake, RootStore{false, {}}),
      std::chrono::seconds(10));
  // A run that misses the outer limit returns KeyDerivation, which no test here expects, so a hang
  // fails an expectation instead of blocking the suite.
  if (!result) return unexpected(RealityError(RealityErrorKind::KeyDerivation));  // "did not finish"
  return std::move(*result);
}

// TLS record header: handshake content type 0x16, legacy version 0x0303, and the body length as
// two big-endian bytes.
Bytes record_header(std::size_t length) {
  return {0x16, 0x03, 0x03, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The framing refuses a 65532-byte record as a read failure, while 65531 bytes pass on to TLS. A
// stream that ends inside a record or before any record counts as a peer close, and a server that
// never answers hits the handshake deadline.
TEST(RealityTlsStream, RecordFramingAndEarlyEnds) {
  struct Case {
    const char* name;
    std::deque<Bytes> reads;
    bool hang;
    std::string text;
  } cases[] = {
      {"65532-byte record", {record_header(65532)}, false, "TLS transport read failed"},
      {"end inside a record", {record_header(100), Bytes(40, 1)}, false, "TLS peer closed the connection"},
      {"end before any record", {}, false, "TLS peer closed the connection"},
      {"silent server", {}, true, "REALITY handshake timed out"},
  };
  for (auto& c : cases) {
    auto script = std::make_shared<Script>();
    script->reads = c.reads;
    script->hang_at_end = c.hang;
    // The silent-server case gets 100 ms so it finishes quickly, and the others keep 2 s.
    auto result = connect(script, "reality.test", c.hang ? Duration(std::chrono::milliseconds(100)) : Duration(std::chrono::seconds(2)));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.text) << c.name;
  }
  // 65531 body bytes are accepted by the framing; the TLS layer then judges them.
  auto script = std::make_shared<Script>();
  Bytes big = record_header(65531);
  // The record is five header bytes plus 65531 zero body bytes, which the TLS layer must reject as
  // a protocol error.
  big.resize(5 + 65531, 0x00);
  script->reads = {big};
  auto result = connect(script);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RealityErrorKind::TlsProtocol) << result.error().message();
}

TEST(RealityTlsStream, SettingsRefusedBeforeAnyByteIsSent) {
  // An empty name, a 254-character name and a name with a space and '!' must each fail before the
  // transport sees any write.
  for (std::string name : {std::string(), std::string(254, 'a'), std::string("bad name!")}) {
    auto script = std::make_shared<Script>();
    auto result = connect(script, name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "REALITY configuration is invalid");
    EXPECT_TRUE(script->writes.empty());
  }
  auto script = std::make_shared<Script>();
  // A zero handshake limit is refused with the same configuration error.
  auto result = connect(script, "reality.test", Duration(0));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "REALITY configuration is invalid");
}

// The X25519 key share (group 0x001d) of a ClientHello handshake message.
const std::uint8_t* x25519_share(const Bytes& hello) {
  // Skips the 4-byte handshake header, the 2-byte version and the 32-byte random, then the
  // length-prefixed session id, cipher suites and compression methods, and walks the extensions.
  std::size_t pos = 4 + 2 + 32;
  pos += 1 + hello[pos];                                 // session id
  pos += 2 + ((std::size_t{hello[pos]} << 8) | hello[pos + 1]);  // cipher suites
  pos += 1 + hello[pos];                                 // compression methods
  // end marks the close of the extensions block, whose length is the two bytes at pos.
  std::size_t end = pos + 2 + ((std::size_t{hello[pos]} << 8) | hello[pos + 1]);
  pos += 2;
  while (pos + 4 <= end) {
    std::uint16_t type = static_cast<std::uint16_t>((hello[pos] << 8) | hello[pos + 1]);
    std::size_t length = (std::size_t{hello[pos + 2]} << 8) | hello[pos + 3];
    // Extension 51 is the TLS 1.3 key_share. Its data starts with a two-byte list length, hence
    // pos + 6, followed by entries of group, size and key.
    if (type == 51) {
      std::size_t at = pos + 6, stop = pos + 4 + length;
      while (at + 4 <= stop) {
        std::uint16_t group = static_cast<std::uint16_t>((hello[at] << 8) | hello[at + 1]);
        std::size_t size = (std::size_t{hello[at + 2]} << 8) | hello[at + 3];
        // The returned pointer points into hello and is valid only while hello lives.
        if (group == 0x001d && size == 32) return &hello[at + 4];
        at += 4 + size;
      }
    }
    pos += 4 + length;
  }
  return nullptr;
}

TEST(RealityTlsStream, SealedSessionIdOfTheRealHelloOpensWithTheServerKey) {
  auto script = std::make_shared<Script>();
  (void)connect(script);
  ASSERT_FALSE(script->writes.empty());
  const Bytes& record = script->writes.front();
  // The record must be longer than the 5-byte header plus the 71 bytes that end the session id.
  ASSERT_GT(record.size(), 5u + 71u);
  EXPECT_EQ(record[0], 0x16);
  Bytes hello(record.begin() + 5, record.end());
  ASSERT_EQ(hello[0], 1);
  ASSERT_EQ(hello[38], 32);
  const std::uint8_t* share = x25519_share(hello);
  ASSERT_NE(share, nullptr);

  // Server side on plain OpenSSL: X25519, HKDF-SHA256, AES-256-GCM.
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kServerSecret.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, share, 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  std::uint8_t shared[32];
  std::size_t length = 32;
  ASSERT_GT(EVP_PKEY_derive_init(ctx), 0);
  ASSERT_GT(EVP_PKEY_derive_set_peer(ctx, peer), 0);
  ASSERT_GT(EVP_PKEY_derive(ctx, shared, &length), 0);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  std::uint8_t key[32];
  length = 32;
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ASSERT_GT(EVP_PKEY_derive_init(kdf), 0);
  EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
  // The salt is the first 20 bytes of the client random, which starts at offset 6, and the nonce
  // below is bytes 26..37.
  EVP_PKEY_CTX_set1_hkdf_salt(kdf, &hello[6], 20);
  EVP_PKEY_CTX_set1_hkdf_key(kdf, shared, 32);
  EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>("REALITY"), 7);
  ASSERT_GT(EVP_PKEY_derive(kdf, key, &length), 0);
  EVP_PKEY_CTX_free(kdf);

  Bytes aad = hello;
  // The AAD is the hello with its session id zeroed, the form the sealer authenticated.
  std::memset(aad.data() + 39, 0, 32);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  std::uint8_t plain[16];
  int out = 0;
  ASSERT_GT(EVP_DecryptInit_ex(cipher, EVP_aes_256_gcm(), nullptr, key, &hello[6 + 20]), 0);
  ASSERT_GT(EVP_DecryptUpdate(cipher, nullptr, &out, aad.data(), static_cast<int>(aad.size())), 0);
  ASSERT_GT(EVP_DecryptUpdate(cipher, plain, &out, &hello[39], 16), 0);
  ASSERT_GT(EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16, &hello[55]), 0);
  ASSERT_GT(EVP_DecryptFinal_ex(cipher, plain + out, &out), 0) << "the token does not open";
  EVP_CIPHER_CTX_free(cipher);
  EXPECT_EQ(Bytes(plain, plain + 4), (Bytes{26, 3, 27, 0}));
  std::uint32_t seconds = (std::uint32_t{plain[4]} << 24) | (plain[5] << 16) | (plain[6] << 8) | plain[7];
  // The sealed seconds must be within 5 s of the test's clock.
  EXPECT_LT(std::abs(static_cast<long>(seconds) - static_cast<long>(std::time(nullptr))), 5);
  EXPECT_EQ(Bytes(plain + 8, plain + 16), (Bytes{0x0a, 0x1b, 0, 0, 0, 0, 0, 0}));
}

// Hostnames, IPv4 and IPv6 literals and a trailing dot are accepted. An empty name, an empty
// label, a 64-character label and whitespace are refused.
TEST(RealityTlsStream, ServerNameRules) {
  EXPECT_TRUE(is_valid_tls_server_name("reality.test"));
  EXPECT_TRUE(is_valid_tls_server_name("192.0.2.1"));
  EXPECT_TRUE(is_valid_tls_server_name("2001:db8::1"));
  EXPECT_TRUE(is_valid_tls_server_name("example.com."));
  EXPECT_FALSE(is_valid_tls_server_name(""));
  EXPECT_FALSE(is_valid_tls_server_name("a..b"));
  EXPECT_FALSE(is_valid_tls_server_name(std::string(64, 'a') + ".test"));
  EXPECT_FALSE(is_valid_tls_server_name("white space"));
}

}  // namespace
}  // namespace qc::reality

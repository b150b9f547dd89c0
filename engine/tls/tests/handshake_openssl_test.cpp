// Our client against OpenSSL 3.0's TLS 1.3 server, pumped in memory.

#include <gtest/gtest.h>

#include "openssl_peer.h"
#include "tls/chrome133_plan.h"
#include "tls/codepoints.h"
#include "tls/record_layer.h"

namespace qc::tls::testing {
namespace {

// Runs the client against an in-memory OpenSSL server, with pump moving bytes between them until
// neither side has more to send and returning the first error, if any. connect, client_read_all
// and exchange_data are shared helpers: a connection for a config and server name, a read of
// everything decrypted, and a round trip of data each way after the handshake. The tests cover
// each TLS 1.3 suite with several key types, a customized ClientHello, HelloRetryRequest, refusals
// of a TLS 1.2 server and of bad certificates, a CertificateVerify tampered in flight, KeyUpdate,
// close_notify, and a corrupted record. Where OpenSSL has to act on its own, the test calls its
// SSL API on server.ssl() directly.
std::unique_ptr<ClientConnection> connect(std::shared_ptr<ClientConfig> cfg, const std::string& name = "localhost") {
  auto c = ClientConnection::create(std::move(cfg), name);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  return c ? std::move(*c) : nullptr;
}

std::string client_read_all(ClientConnection& c) {
  // Sizes the string to plaintext_available, so it reads exactly what is already decrypted and
  // nothing more.
  std::string s(c.plaintext_available(), '\0');
  c.read({reinterpret_cast<uint8_t*>(s.data()), s.size()});
  return s;
}

void exchange_data(ClientConnection& client, MemoryServer& server) {
  ASSERT_TRUE(client.write({reinterpret_cast<const uint8_t*>("ping from client"), 16}));
  ASSERT_FALSE(pump(client, server));
  EXPECT_EQ(server.read_all(), "ping from client");
  // At most 16384 plaintext bytes fit in a TLS 1.3 record, so 40000 bytes take at least three
  // records.
  std::string big(40000, 'x');  // spans several records
  server.write(big);
  ASSERT_FALSE(pump(client, server));
  EXPECT_EQ(client_read_all(client), big);
}

struct SuiteCase {
  const char* openssl_name;
  uint16_t id;
  KeyType key;
  // Becomes the test name through the name generator passed to INSTANTIATE_TEST_SUITE_P.
  const char* label;
};

class SuiteTest : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(SuiteTest, HandshakeAndDataBothWays) {
  ServerOptions o;
  o.ciphersuites = GetParam().openssl_name;
  o.key = GetParam().key;
  MemoryServer server(o);
  auto client = connect(config_trusting(server.cert()));
  // pump returns an error only on failure, so false here means the handshake and every flight went
  // through.
  ASSERT_FALSE(pump(*client, server));
  ASSERT_TRUE(client->handshake_complete());
  ASSERT_TRUE(server.handshake_done());
  EXPECT_EQ(client->handshake().cipher_suite(), GetParam().id);
  // OpenSSL 3.0 has no ML-KEM: it takes the X25519 half of the hybrid share.
  EXPECT_EQ(client->handshake().key_exchange_group(), group::x25519);
  exchange_data(*client, server);
}

INSTANTIATE_TEST_SUITE_P(
    AllSuites, SuiteTest,
    ::testing::Values(SuiteCase{"TLS_AES_128_GCM_SHA256", 0x1301, KeyType::p256, "Aes128EcdsaP256"},
                      SuiteCase{"TLS_AES_256_GCM_SHA384", 0x1302, KeyType::rsa, "Aes256RsaPss"},
                      SuiteCase{"TLS_CHACHA20_POLY1305_SHA256", 0x1303, KeyType::ed25519, "ChaCha20Ed25519"},
                      SuiteCase{"TLS_AES_256_GCM_SHA384", 0x1302, KeyType::p384, "Aes256EcdsaP384"}),
    [](const ::testing::TestParamInfo<SuiteCase>& info) { return std::string(info.param.label); });

TEST(HandshakeTest, ChromePlanCompletesAgainstOpenSsl) {
  ServerOptions o;
  o.alpn = "http/1.1";
  MemoryServer server(o);
  auto cfg = config_trusting(server.cert());
  struct Customizer : ClientHelloCustomizer {
    Expected<std::optional<ClientHelloPlan>, TlsError> build_client_hello_plan(const ClientHelloCustomizerInput&) override {
      // Only the first key byte is 7 and the rest stay zero. The plan builder returns an Expected,
      // and its error is passed on unchanged.
      std::array<uint8_t, 32> key{};
      key[0] = 7;
      auto p = chrome_133_client_hello_plan(key);
      if (!p) return unexpected(p.error());
      return std::optional<ClientHelloPlan>(std::move(*p));
    }
    std::string debug_string() const override { return "test"; }
  };
  cfg->client_hello_customizer = std::make_shared<Customizer>();
  auto client = connect(cfg);
  ASSERT_FALSE(pump(*client, server));
  ASSERT_TRUE(client->handshake_complete());
  EXPECT_EQ(client->handshake().alpn_protocol(), std::optional<std::string>("http/1.1"));
  exchange_data(*client, server);
}

TEST(HandshakeTest, HelloRetryRequestForAnotherGroup) {
  ServerOptions o;
  // The server accepts only P-384, so the client's first shares are refused and it must retry with
  // a secp384r1 share.
  o.groups = "P-384";
  MemoryServer server(o);
  auto client = connect(config_trusting(server.cert()));
  ASSERT_FALSE(pump(*client, server));
  ASSERT_TRUE(client->handshake_complete());
  EXPECT_TRUE(client->handshake().retried());
  EXPECT_EQ(client->handshake().key_exchange_group(), group::secp384r1);
  // The retried hello went out in a 0x0303 record after a change_cipher_spec.
  exchange_data(*client, server);
}

TEST(HandshakeTest, HelloRetryRequestWithFixedX25519KeyFails) {
  ServerOptions o;
  // The server accepts only P-256, which forces a retry that the plan's pinned X25519 key cannot
  // make.
  o.groups = "P-256";
  MemoryServer server(o);
  auto cfg = config_trusting(server.cert());
  struct Customizer : ClientHelloCustomizer {
    Expected<std::optional<ClientHelloPlan>, TlsError> build_client_hello_plan(const ClientHelloCustomizerInput&) override {
      auto p = chrome_133_client_hello_plan(std::array<uint8_t, 32>{1});
      if (!p) return unexpected(p.error());
      return std::optional<ClientHelloPlan>(std::move(*p));
    }
    std::string debug_string() const override { return "test"; }
  };
  cfg->client_hello_customizer = std::make_shared<Customizer>();
  auto client = connect(cfg);
  auto err = pump(*client, server);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "fixed X25519 key share cannot be retried with a different X25519 group");
}

TEST(HandshakeTest, Tls12OnlyServerIsRefused) {
  ServerOptions o;
  // The server caps itself at TLS 1.2, and the client refuses it as peer_incompatible before the
  // handshake completes.
  o.max_version = TLS1_2_VERSION;
  MemoryServer server(o);
  auto client = connect(config_trusting(server.cert()));
  auto err = pump(*client, server);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, TlsErrorKind::peer_incompatible);
  EXPECT_EQ(err->message, "REALITY requires TLS 1.3");
  EXPECT_FALSE(client->handshake_complete());
}

TEST(HandshakeTest, UntrustedOrMisnamedCertificateIsRefused) {
  MemoryServer server(ServerOptions{});
  auto other = make_cert(KeyType::p256);
  // The client trusts a different self-made certificate, so the server's chain has no trusted
  // anchor.
  auto untrusted = connect(config_trusting(other));
  auto err = pump(*untrusted, server);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, TlsErrorKind::invalid_certificate);

  // A new server takes the second case. There the chain is trusted, but the requested name
  // "example.org" is not one the certificate covers.
  MemoryServer server2(ServerOptions{});
  auto misnamed = connect(config_trusting(server2.cert()), "example.org");
  err = pump(*misnamed, server2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, TlsErrorKind::invalid_certificate);
}

// A man in the middle that knows the server's handshake key (OpenSSL's key
// log) flips one bit of the CertificateVerify signature and re-encrypts.
TEST(HandshakeTest, WrongCertificateVerifyIsRefused) {
  ServerOptions o;
  // The suite is pinned to 0x1301 so the logged secret is 32 bytes and the record keys installed
  // below match what the server used.
  o.ciphersuites = "TLS_AES_128_GCM_SHA256";
  MemoryServer server(o);
  auto client = connect(config_trusting(server.cert()));
  RecordProtection open_key, seal_key;
  bool keys = false;
  Bytes stream;  // decrypted server handshake bytes
  size_t parsed = 0;
  bool flipped = false;
  // Applied to server records in flight. Only application_data records, the encrypted ones, are
  // touched; plaintext records such as ServerHello pass unchanged.
  auto rewrite = [&](Bytes& rec) {
    if (rec[0] != kApplicationData) return;
    // The keys are installed lazily at the first encrypted record, once the server has logged its
    // handshake secret. The open and seal copies each advance once per record, so the resealed
    // record gets the sequence number the client expects.
    if (!keys) {
      Secret s;
      Bytes raw = server.logged_secret("SERVER_HANDSHAKE_TRAFFIC_SECRET");
      ASSERT_EQ(raw.size(), 32u);
      std::copy(raw.begin(), raw.end(), s.bytes.begin());
      s.size = raw.size();
      open_key.install(*find_tls13_suite(0x1301), s, false);
      seal_key.install(*find_tls13_suite(0x1301), s, true);
      keys = true;
    }
    // After the flip, later records go through exactly as the server sealed them.
    if (flipped) return;
    auto header = parse_record_header(rec);
    auto opened = open_key.open(*header, ByteView(rec.data(), 5), std::span<uint8_t>(rec).subspan(5));
    ASSERT_TRUE(opened);
    Bytes plain(opened->plaintext.begin(), opened->plaintext.end());
    size_t record_start = stream.size();
    // Decrypted bytes build up in stream because a handshake message can span records. parsed
    // marks the first message not yet walked.
    stream.insert(stream.end(), plain.begin(), plain.end());
    while (stream.size() - parsed >= 4) {
      // Each handshake header is a type byte and a 24-bit length. An incomplete message waits for
      // the next record.
      size_t len = size_t(stream[parsed + 1]) << 16 | size_t(stream[parsed + 2]) << 8 | stream[parsed + 3];
      if (stream.size() - parsed < 4 + len) break;
      if (stream[parsed] == 15) {
        // Type 15 is CertificateVerify. Its last byte is the signature's last byte, and since the
        // message only became complete with this record, that byte lies inside plain at the offset
        // less record_start.
        plain[parsed + 4 + len - 1 - record_start] ^= 0x01;
        flipped = true;
      }
      parsed += 4 + len;
    }
    Bytes out;
    ASSERT_TRUE(seal_key.seal(opened->type, plain, out));
    rec = out;
  };
  auto err = pump(*client, server, rewrite);
  ASSERT_TRUE(flipped);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, TlsErrorKind::invalid_certificate);
  EXPECT_EQ(err->message, "invalid peer certificate: bad signature");
}

TEST(HandshakeTest, KeyUpdateBothDirections) {
  MemoryServer server(ServerOptions{});
  auto client = connect(config_trusting(server.cert()));
  ASSERT_FALSE(pump(*client, server));
  // Client-initiated, asking the server to update too.
  ASSERT_TRUE(client->initiate_key_update(true));
  ASSERT_TRUE(client->write({reinterpret_cast<const uint8_t*>("after update"), 12}));
  ASSERT_FALSE(pump(*client, server));
  EXPECT_EQ(server.read_all(), "after update");
  server.write("server after update");
  ASSERT_FALSE(pump(*client, server));
  EXPECT_EQ(client_read_all(*client), "server after update");
  // Server-initiated with a request: the client answers with its own update.
  ASSERT_EQ(SSL_key_update(server.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  server.write("second");
  ASSERT_FALSE(pump(*client, server));
  EXPECT_EQ(client_read_all(*client), "second");
  ASSERT_TRUE(client->write({reinterpret_cast<const uint8_t*>("still fine"), 10}));
  ASSERT_FALSE(pump(*client, server));
  EXPECT_EQ(server.read_all(), "still fine");
}

TEST(HandshakeTest, CloseNotifyBothWays) {
  MemoryServer server(ServerOptions{});
  auto client = connect(config_trusting(server.cert()));
  ASSERT_FALSE(pump(*client, server));
  client->send_close_notify();
  ASSERT_FALSE(pump(*client, server));
  // Reading makes OpenSSL process the close_notify, which sets peer_closed.
  server.read_all();
  EXPECT_TRUE(server.peer_closed);

  MemoryServer server2(ServerOptions{});
  auto client2 = connect(config_trusting(server2.cert()));
  ASSERT_FALSE(pump(*client2, server2));
  server2.write("last words");
  // The data goes out before the server's close_notify, so the client must deliver "last words"
  // and then report the peer as closed.
  SSL_shutdown(server2.ssl());
  ASSERT_FALSE(pump(*client2, server2));
  EXPECT_EQ(client_read_all(*client2), "last words");
  EXPECT_TRUE(client2->peer_closed());
}

TEST(HandshakeTest, TamperedRecordFailsAuthenticationAndSendsAlert) {
  MemoryServer server(ServerOptions{});
  auto client = connect(config_trusting(server.cert()));
  ASSERT_FALSE(pump(*client, server));
  server.write("hello");
  // The server's bytes are taken directly instead of pumped, so one byte of the record's
  // authentication tag can be flipped before the client sees it.
  Bytes out = server.take_output();
  out.back() ^= 1;
  auto recs = take_records(out);
  ASSERT_EQ(recs.size(), 1u);
  auto r = client->process_record(recs[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TlsErrorKind::decrypt_failed);
  EXPECT_TRUE(client->has_output());  // the bad_record_mac alert
  // The error sticks.
  EXPECT_FALSE(client->process_record(recs[0]));
}

}  // namespace
}  // namespace qc::tls::testing

// The sans-I/O handshake fed a server flight built in the test from RFC 8446's
// message formats: a Brotli-compressed certificate (RFC 8879), a real
// CertificateVerify and Finished, and the client's Finished checked.

#include <brotli/encode.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "openssl_peer.h"
#include "tls/client_handshake.h"
#include "tls/codepoints.h"
#include "tls/key_schedule.h"

namespace qc::tls::testing {
namespace {

// Drives ClientHandshake message by message with no record layer, while the fixture plays the
// server and builds each server message by hand. SetUp fixes the client's X25519 key through a
// customizer plan, answers with a ServerHello from a second known key, and runs its own
// KeySchedule over a local transcript to get the same handshake secrets as the client. feed passes
// each message to the client and then appends it to that transcript, so each later
// CertificateVerify or Finished is signed or MACed over exactly what the client has seen. The
// tests then feed Certificate or CompressedCertificate, CertificateVerify and Finished, and tamper
// with one message to check the refusal.
constexpr std::array<uint8_t, 32> kClientKey = {0x11, 0x22, 0x33};
constexpr uint8_t kServerKey[32] = {0x44, 0x55, 0x66};

// A plan that pins the client's X25519 private key and a 32-byte zero session id, so SetUp can
// compute the shared secret and echo the session id in its ServerHello.
struct Plan : ClientHelloCustomizer {
  Expected<std::optional<ClientHelloPlan>, TlsError> build_client_hello_plan(const ClientHelloCustomizerInput&) override {
    ClientHelloPlan p;
    p.with_fixed_x25519(FixedX25519KeyShare(kClientKey))
        .with_key_share_plan(*ClientHelloKeySharePlan::from({group::x25519}))
        .with_session_id(*ClientHelloSessionId::from(Bytes(32, 0)));
    return std::optional<ClientHelloPlan>(std::move(p));
  }
  std::string debug_string() const override { return "Plan"; }
};

class ServerFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::make_shared<ClientConfig>();
    cfg->groups = {group::x25519};
    // The client trusts only the generated test certificate, so the chain built in
    // certificate_body verifies for "localhost".
    cfg->verifier = WebPkiVerifier::with_roots({cert.der});
    cfg->client_hello_customizer = std::make_shared<Plan>();
    hs = std::move(*ClientHandshake::create(cfg, "localhost"));
    std::vector<HandshakeAction> a;
    ASSERT_TRUE(hs->start(a));
    // start leaves the ClientHello as the first action; it starts the transcript.
    Bytes ch = a[0].message;
    Bytes client_pub = x25519(kClientKey);
    // ServerHello: TLS 1.3, TLS_AES_128_GCM_SHA256, X25519.
    Bytes share{0x00, 0x1d, 0x00, 0x20};
    Bytes server_pub = x25519(ByteView(kServerKey, 32));
    share.insert(share.end(), server_pub.begin(), server_pub.end());
    // Suite 0x1301 is TLS_AES_128_GCM_SHA256, so the transcript hash is SHA-256. The echoed 32
    // zero bytes match the session id the plan fixed.
    Bytes sh = server_hello_message(Bytes(32, 0x5A), Bytes(32, 0), 0x1301, {{ext::key_share, share}});
    ASSERT_TRUE(hs->handle(sh, a));
    schedule = std::make_unique<KeySchedule>(*find_tls13_suite(0x1301));
    // Both sides reach the same X25519 secret: the server's private key with the client's public
    // key here, and the reverse inside the client.
    schedule->input_shared_secret(x25519(ByteView(kServerKey, 32), client_pub));
    transcript.add(ch);
    transcript.add(sh);
    // ClientHello and ServerHello are added before the hash is chosen because the suite, and with
    // it the hash, is only known from ServerHello.
    transcript.start(EVP_sha256());
    Secret h = transcript.current();
    server_hs = schedule->server_handshake_traffic(h.view());
    client_hs = schedule->client_handshake_traffic(h.view());
    // EncryptedExtensions with a body of two zero bytes, an empty extension list, moves the client
    // on to expect the certificate.
    ASSERT_TRUE(feed(handshake_message(handshake_type::encrypted_extensions, Bytes{0, 0})));
  }

  // Clears actions first, so after a call they hold only what the client produced for this
  // message. The message joins the test's transcript even when handle fails.
  Expected<void, TlsError> feed(const Bytes& m) {
    actions.clear();
    auto r = hs->handle(m, actions);
    transcript.add(m);
    return r;
  }

  // A TLS 1.3 Certificate body: an empty request context, then a 3-byte-length list holding one
  // entry, made of the DER with its 3-byte length and an empty 2-byte extensions block.
  Bytes certificate_body() {
    Bytes b;
    WireWriter w(b);
    w.u8(0);
    auto list = w.open(3);
    w.u24(uint32_t(cert.der.size()));
    w.bytes(cert.der);
    w.u16(0);
    w.close(list);
    return b;
  }

  // Wraps plain in a CompressedCertificate message. announced is written as the uncompressed
  // length independently of plain, so a test can announce a wrong size.
  Bytes compressed_certificate(const Bytes& plain, uint32_t announced) {
    // 1024 spare bytes leave room for Brotli's output on input that does not compress. n goes in
    // as the buffer size and comes back as the bytes written.
    Bytes out(plain.size() + 1024);
    size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          plain.data(), &n, out.data());
    out.resize(n);
    Bytes body;
    WireWriter w(body);
    // Algorithm 2 names Brotli in the compress_certificate registry.
    w.u16(2);
    w.u24(announced);
    w.u24(uint32_t(out.size()));
    w.bytes(out);
    return handshake_message(handshake_type::compressed_certificate, body);
  }

  // The signed content is 64 spaces, the context string and the transcript hash. sizeof(kContext)
  // counts the terminating NUL, which serves as the zero separator byte. With SHA-256 that is 64 +
  // 34 + 32 = 130 bytes.
  Bytes certificate_verify() {
    static const char kContext[] = "TLS 1.3, server CertificateVerify";
    Secret h = transcript.current();
    Bytes content(64 + sizeof(kContext) + h.size, 0x20);
    std::copy(kContext, kContext + sizeof(kContext), content.begin() + 64);
    std::copy(h.bytes.begin(), h.bytes.begin() + long(h.size), content.begin() + 64 + long(sizeof(kContext)));
    // The first EVP_DigestSign call passes a null buffer only to learn the maximum signature size.
    // The second call signs, and the resize trims an ECDSA signature to its real DER length.
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, cert.key);
    size_t n = 0;
    EVP_DigestSign(c, nullptr, &n, content.data(), content.size());
    Bytes sig(n);
    EVP_DigestSign(c, sig.data(), &n, content.data(), content.size());
    sig.resize(n);
    EVP_MD_CTX_free(c);
    Bytes body(4 + sig.size());
    // Scheme 0x0403 is ecdsa_secp256r1_sha256, matching the P-256 key and SHA-256 digest. It is
    // followed by a 2-byte signature length, so after the 4-byte handshake header the scheme sits
    // at message bytes 4 and 5.
    body[0] = 0x04;
    body[1] = 0x03;
    body[2] = uint8_t(sig.size() >> 8);
    body[3] = uint8_t(sig.size());
    std::copy(sig.begin(), sig.end(), body.begin() + 4);
    return handshake_message(handshake_type::certificate_verify, body);
  }

  // Takes the transcript hash at call time. Called before feeding the server Finished, it covers
  // everything through CertificateVerify.
  Bytes finished(const Secret& base) {
    Secret h = transcript.current();
    Secret v = schedule->finished_verify_data(base.view(), h.view());
    return handshake_message(handshake_type::finished, Bytes(v.bytes.begin(), v.bytes.begin() + long(v.size)));
  }

  TestCert cert = make_cert(KeyType::p256);
  std::shared_ptr<ClientConfig> cfg;
  std::unique_ptr<ClientHandshake> hs;
  std::unique_ptr<KeySchedule> schedule;
  TranscriptHash transcript;
  Secret server_hs, client_hs;
  std::vector<HandshakeAction> actions;
};

TEST_F(ServerFlight, BrotliCertificateVerifyAndFinished) {
  Bytes plain = certificate_body();
  // Announcing exactly plain.size() lets decompression succeed.
  ASSERT_TRUE(feed(compressed_certificate(plain, uint32_t(plain.size()))));
  ASSERT_TRUE(feed(certificate_verify()));
  ASSERT_TRUE(feed(finished(server_hs)));
  ASSERT_TRUE(hs->complete());
  EXPECT_EQ(hs->server_certificates().front(), cert.der);
  // The client's Finished covers the transcript through the server's Finished.
  const HandshakeAction* fin = nullptr;
  // Keeps the last send_handshake action, which is the client's Finished.
  for (const auto& a : actions)
    if (a.kind == HandshakeAction::send_handshake) fin = &a;
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->message, finished(client_hs));
  // A NewSessionTicket afterwards is ignored.
  EXPECT_TRUE(feed(handshake_message(handshake_type::new_session_ticket, Bytes(20, 1))));
}

TEST_F(ServerFlight, BadCompressedCertificatesAreRefused) {
  Bytes plain = certificate_body();
  // One byte more than the real length is announced, so the decompressed size cannot match.
  auto r = feed(compressed_certificate(plain, uint32_t(plain.size() + 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "peer misbehaved: certificate decompression failed");
}

TEST_F(ServerFlight, BadFinishedIsRefused) {
  // Here the certificate goes uncompressed, so the plain Certificate path is checked as well.
  ASSERT_TRUE(feed(handshake_message(handshake_type::certificate, certificate_body())));
  ASSERT_TRUE(feed(certificate_verify()));
  Bytes fin = finished(server_hs);
  // Flipping the low bit of the last verify_data byte must give decrypt_error, not a looser
  // failure.
  fin.back() ^= 1;
  auto r = feed(fin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, alert::decrypt_error);
}

TEST_F(ServerFlight, CertificateVerifyWithSchemeOutsideTheVerifierIsRefused) {
  ASSERT_TRUE(feed(handshake_message(handshake_type::certificate, certificate_body())));
  Bytes cv = certificate_verify();
  // Bytes 4 and 5 hold the signature scheme. Only the scheme changes, so the refusal comes from
  // the scheme check and not from the signature.
  cv[4] = 0x02;  // ecdsa_sha1
  cv[5] = 0x03;
  auto r = feed(cv);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, alert::illegal_parameter);
}

// The system trust store is read once per process: every caller, on any
// thread, gets the same verifier, and it still checks chains.
TEST(SystemRoots, ReadOnceAndSharedAcrossThreads) {
  const auto self_signed = make_cert(KeyType::p256);
  const auto first = WebPkiVerifier::with_system_roots();
  ASSERT_NE(first, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> same{0}, refused{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto verifier = WebPkiVerifier::with_system_roots();
      // Compares the shared pointers, so only the very same verifier object counts.
      if (verifier == first) ++same;
      if (!verifier->verify_server_certificate({self_signed.der}, "localhost", {})) ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 4);
  EXPECT_EQ(refused.load(), 4);  // a self-signed leaf is no system anchor
}

}  // namespace
}  // namespace qc::tls::testing

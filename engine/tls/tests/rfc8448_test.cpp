// RFC 8448, section 3 (simple 1-RTT handshake): with the trace's random and
// X25519 key, a plan reproduces the trace's ClientHello byte for byte; after
// the trace's ServerHello the client holds the trace's handshake keys (shown
// by accepting a record sealed with the trace's server handshake key).

#include <gtest/gtest.h>

#include "openssl_peer.h"
#include "tls/client_connection.h"
#include "tls/codepoints.h"
#include "tls/key_schedule.h"
#include "tls/record_layer.h"

namespace qc::tls::testing {
namespace {

// The trace's ClientHello handshake message without its record header; the test compares our
// output to it and TracePlan takes its random from it.
const char* kClientHello =
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b"
    "0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d002099"
    "381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b0003020304000d0020001e0403050306030203080408"
    "05080604010501060102010402050206020202002d00020101001c00024001";
const char* kServerHello =
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e00330024001d0020c98288"
    "76112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304";
// The trace's client X25519 private key, fixed in the plan so the key share and so the shared
// secret match the trace.
const char* kClientPrivate = "49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005";
const char* kServerHandshakeSecret = "b6718aec4baa835f692d371ec253a095c1ca29ddc245f6ae7c9eab0384ac8ddc";

// Accepts any chain; this test stops before a certificate arrives, but the config needs a
// verifier.
struct AcceptAll : CertificateVerifier {
  Expected<void, TlsError> verify_server_certificate(const std::vector<Bytes>&, std::string_view, ByteView) override {
    return {};
  }
};

struct TracePlan : ClientHelloCustomizer {
  Expected<std::optional<ClientHelloPlan>, TlsError> build_client_hello_plan(const ClientHelloCustomizerInput&) override {
    Bytes ch = from_hex(kClientHello);
    std::array<uint8_t, 32> random, key;
    // Bytes 6 to 37 follow the 4-byte handshake header and 2-byte legacy version, the place a
    // ClientHello carries its 32-byte random.
    std::copy(ch.begin() + 6, ch.begin() + 38, random.begin());
    Bytes k = from_hex(kClientPrivate);
    std::copy(k.begin(), k.end(), key.begin());
    ClientHelloPlan p;
    // Every choice here, from the empty session id and suite order to the listed extensions and
    // their exact order, must match the trace, because the output is compared byte for byte.
    p.with_random(random)
        .with_session_id(*ClientHelloSessionId::from({}))
        .with_fixed_x25519(FixedX25519KeyShare(key))
        .with_advertised_cipher_suites(*ClientHelloAdvertisedCipherSuites::from({0x1301, 0x1303, 0x1302}))
        .with_supported_versions(*ClientHelloSupportedVersions::from({version::tls13}))
        .with_advertised_supported_groups(
            *ClientHelloAdvertisedSupportedGroups::from({29, 23, 24, 25, 256, 257, 258, 259, 260}))
        .with_key_share_plan(*ClientHelloKeySharePlan::from({group::x25519}))
        .with_exact_extensions(*ClientHelloExactExtensions::from({*ClientHelloExactExtension::create(
            ext::signature_algorithms, from_hex("001e0403050306030203080408050806040105010601020104020502060202"
                                                "02"))}))
        .with_raw_extensions(*ClientHelloRawExtensions::from({*ClientHelloRawExtension::create(28, {0x40, 0x01})}))
        .with_empty_extensions({true, true, false})
        .with_extensions(*ClientHelloExtensionPlan::from({ext::status_request, ext::ec_point_formats,
                                                          ext::extended_master_secret, ext::compress_certificate}))
        .with_extension_order(*ClientHelloExtensionOrder::from({0, 65281, 10, 35, 51, 43, 13, 45, 28}));
    return std::optional<ClientHelloPlan>(std::move(p));
  }
  std::string debug_string() const override { return "TracePlan"; }
};

TEST(Rfc8448, SimpleOneRttClientHelloAndHandshakeKeys) {
  auto cfg = std::make_shared<ClientConfig>();
  // Only X25519 and only TLS 1.3, as in the trace, so the client sends a single key share.
  cfg->groups = {group::x25519};
  cfg->enable_tls12 = false;
  cfg->verifier = std::make_shared<AcceptAll>();
  cfg->client_hello_customizer = std::make_shared<TracePlan>();
  auto client = ClientConnection::create(cfg, "server");
  ASSERT_TRUE(client) << client.error().message;

  // The ClientHello record, byte for byte (record version 0x0301).
  Bytes wire = (*client)->take_output();
  // Our output starts with a five-byte record header, followed by the trace's message.
  EXPECT_EQ(to_hex(wire), "16030100c4" + std::string(kClientHello));

  // The trace's ServerHello.
  Bytes sh = from_hex(std::string("160303005a") + kServerHello);
  // The record header is prefixed by hand because process_record takes whole records.
  ASSERT_TRUE((*client)->process_record(sh));

  // An EncryptedExtensions record sealed with the trace's server handshake
  // traffic secret is accepted: the client derived the same secret.
  Secret server_hs;
  Bytes raw = from_hex(kServerHandshakeSecret);
  std::copy(raw.begin(), raw.end(), server_hs.bytes.begin());
  server_hs.size = raw.size();
  RecordProtection seal;
  // seal plays the server: it protects records with keys derived from the trace's secret, and the
  // client can open them only if it derived the same secret.
  seal.install(*find_tls13_suite(0x1301), server_hs, true);
  Bytes record;
  ASSERT_TRUE(seal.seal(kHandshake, from_hex("080000020000"), record));
  EXPECT_TRUE((*client)->process_record(record));

  // And a record under any other key is refused.
  auto other = ClientConnection::create(cfg, "server");
  (void)(*other)->take_output();
  ASSERT_TRUE((*other)->process_record(sh));
  // The last byte lies in the AEAD tag, so changing it must make opening fail with decrypt_failed.
  record.back() ^= 1;
  EXPECT_EQ((*other)->process_record(record).error().kind, TlsErrorKind::decrypt_failed);
}

TEST(Rfc8448, KeyScheduleValues) {
  const EVP_MD* md = EVP_sha256();
  Secret zeros;
  zeros.size = 32;
  // The early secret is extracted with an empty salt from a 32-byte input, the SHA-256 hash
  // length, matching the trace's handshake without a PSK.
  Secret early = hkdf_extract(md, {}, zeros.view());
  EXPECT_EQ(to_hex(early.view()), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  KeySchedule ks(*find_tls13_suite(0x1301));
  // The trace's X25519 shared secret is fed in directly, so this checks the schedule alone,
  // without any key exchange.
  ks.input_shared_secret(from_hex("8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8"));
  TranscriptHash t;
  t.add(from_hex(kClientHello));
  t.add(from_hex(kServerHello));
  // Messages are added before start(md) picks the hash, as a client must do before it knows the
  // negotiated suite.
  t.start(md);
  Secret h = t.current();
  // The trace's client handshake traffic secret.
  EXPECT_EQ(to_hex(ks.client_handshake_traffic(h.view()).view()),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(to_hex(ks.server_handshake_traffic(h.view()).view()), kServerHandshakeSecret);
  Secret shs;
  Bytes raw = from_hex(kServerHandshakeSecret);
  std::copy(raw.begin(), raw.end(), shs.bytes.begin());
  shs.size = 32;
  // AES-128-GCM uses a 16-byte key and a 12-byte IV, hence the lengths asked for here.
  EXPECT_EQ(to_hex(hkdf_expand_label(md, shs.view(), "key", {}, 16).view()), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(to_hex(hkdf_expand_label(md, shs.view(), "iv", {}, 12).view()), "5d313eb2671276ee13000b30");
}

}  // namespace
}  // namespace qc::tls::testing

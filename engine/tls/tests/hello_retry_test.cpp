// HelloRetryRequest handling in the sans-I/O handshake, with hand-made
// retry requests (OpenSSL's server sends no cookie in a stateful retry).

#include <gtest/gtest.h>

#include "openssl_peer.h"
#include "tls/client_handshake.h"
#include "tls/codepoints.h"

namespace qc::tls::testing {
namespace {

// Used as the server random in every hand-made retry request built by retry_request below. The
// tests check how the client answers: whether it echoes a cookie, keeps or replaces its key share,
// keeps its own random, runs the finalizer again, and refuses a second retry or a retry that
// changes nothing. Started builds a handshake with a customizable Plan and keeps the first
// ClientHello, whose session id each retry must echo. Recorder counts finalizer calls and stamps
// the call number into the hello.
const uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

struct Recorder : FinalizesClientHello {
  int calls = 0;
  Expected<void, TlsError> finalize_client_hello(Bytes& m) override {
    ++calls;
    // Bytes 39 to 70 are the session id: a 4-byte handshake header, 2 version bytes and a 32-byte
    // random bring the offset to 38, where the session id's length byte sits. The first call
    // writes 0xA1 and the second writes 0xA2.
    std::fill(m.begin() + 39, m.begin() + 71, uint8_t(0xA0 + calls));
    return {};
  }
  std::string debug_string() const override { return "Recorder"; }
};

struct Plan : ClientHelloCustomizer {
  bool fixed = false;
  bool ordered = true;
  std::shared_ptr<Recorder> finalizer = std::make_shared<Recorder>();
  Expected<std::optional<ClientHelloPlan>, TlsError> build_client_hello_plan(const ClientHelloCustomizerInput&) override {
    ClientHelloPlan p;
    p.with_key_share_plan(*ClientHelloKeySharePlan::from({group::x25519}))
        .with_session_id(*ClientHelloSessionId::from(Bytes(32, 0)))
        .with_finalizer(finalizer);
    // The explicit order has no code 44, the cookie extension, which is what the cookie test
    // relies on.
    if (ordered) p.with_extension_order(*ClientHelloExtensionOrder::from({0, 5, 10, 11, 13, 23, 27, 43, 45, 51}));
    if (fixed) p.with_fixed_x25519(FixedX25519KeyShare(std::array<uint8_t, 32>{3}));
    return std::optional<ClientHelloPlan>(std::move(p));
  }
  std::string debug_string() const override { return "Plan"; }
};

Bytes retry_request(ByteView session_id, std::optional<uint16_t> group, std::optional<Bytes> cookie) {
  std::vector<std::pair<uint16_t, Bytes>> exts;
  // In a retry request, key_share carries only the 2-byte selected group and no key. The cookie
  // body is a 2-byte length followed by the cookie.
  if (group) exts.push_back({ext::key_share, Bytes{uint8_t(*group >> 8), uint8_t(*group)}});
  if (cookie) {
    Bytes body{uint8_t(cookie->size() >> 8), uint8_t(cookie->size())};
    body.insert(body.end(), cookie->begin(), cookie->end());
    exts.push_back({ext::cookie, body});
  }
  return server_hello_message(ByteView(kRetryRandom, 32), session_id, 0x1301, exts);
}

struct Started {
  std::shared_ptr<Plan> plan = std::make_shared<Plan>();
  std::unique_ptr<ClientHandshake> hs;
  Bytes first;
  explicit Started(bool fixed, bool ordered = true) {
    plan->fixed = fixed;
    plan->ordered = ordered;
    auto cfg = std::make_shared<ClientConfig>();
    // There are no roots, which is harmless here because these handshakes stop at the retry,
    // before any certificate.
    cfg->verifier = WebPkiVerifier::with_roots({});
    cfg->client_hello_customizer = plan;
    hs = std::move(*ClientHandshake::create(cfg, "example.com"));
    std::vector<HandshakeAction> a;
    EXPECT_TRUE(hs->start(a));
    first = a[0].message;
  }
  // This is the finalized session id, already stamped with 0xA1, which a retry request has to
  // echo.
  ByteView session_id() const { return ByteView(first).subspan(39, 32); }
};

TEST(HelloRetry, OfferedGroupNeedsACookieAndKeepsTheShares) {
  Started s(false);
  std::vector<HandshakeAction> a;
  // Asking again for x25519, a group already offered, without a cookie would change nothing, so
  // the client rejects it.
  auto r = s.hs->handle(retry_request(s.session_id(), group::x25519, std::nullopt), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, alert::illegal_parameter);

  Started t(false);
  // A plan order without the cookie extension cannot place it.
  auto bad = t.hs->handle(retry_request(t.session_id(), group::x25519, Bytes{1, 2, 3}), a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "ClientHello extension order must contain every non-final emitted extension exactly once");

  Started u(false, false);
  ASSERT_TRUE(u.hs->handle(retry_request(u.session_id(), group::x25519, Bytes{1, 2, 3}), a));
  std::string first = to_hex(u.first), second = to_hex(a.back().message);
  // The hex reads type 0x002c, extension length 5, cookie length 3, then 01 02 03.
  EXPECT_NE(second.find("002c00050003010203"), std::string::npos);  // the cookie, echoed
  // Extension 0x0033 with length 0x0026 (38) is a 2-byte list length plus group, key length and 32
  // key bytes. With its 4-byte header that makes 42 bytes, or 84 hex characters.
  auto share = first.substr(first.find("00330026"), 2 * 42);
  EXPECT_NE(second.find(share), std::string::npos);  // the same X25519 share again
}

TEST(HelloRetry, NewGroupGetsAFreshShareAndTheSameRandom) {
  Started s(false);
  std::vector<HandshakeAction> a;
  ASSERT_TRUE(s.hs->handle(retry_request(s.session_id(), group::secp384r1, std::nullopt), a));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].kind, HandshakeAction::send_change_cipher_spec);
  ASSERT_EQ(a[1].kind, HandshakeAction::send_handshake);
  EXPECT_EQ(a[1].record_version, 0x0303);
  const Bytes& second = a[1].message;
  // Bytes 6 to 37 hold the client random, after the 4-byte header and 2 version bytes.
  EXPECT_TRUE(std::equal(second.begin() + 6, second.begin() + 38, s.first.begin() + 6));  // same random
  // The finalizer ran again, on a hello that carried the first finalized id.
  EXPECT_EQ(s.plan->finalizer->calls, 2);
  EXPECT_EQ(second[39], 0xA2);
  // Exactly one key share now: secp384r1 (uncompressed point, 97 bytes).
  std::string hex = to_hex(second);
  // Extension length 0x67 (103) is a 2-byte list length plus 0x65 (101). That 101 is group 0x0018,
  // a 2-byte key length and a 0x61-byte (97) point that starts with 04.
  EXPECT_NE(hex.find("0033006700650018" "0061" "04"), std::string::npos);
  // A second retry request is refused.
  auto again = s.hs->handle(retry_request(ByteView(second).subspan(39, 32), group::secp256r1, std::nullopt), a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().alert, alert::unexpected_message);
}

TEST(HelloRetry, FixedKeyAndUnofferedGroups) {
  Started fixed(true);
  std::vector<HandshakeAction> a;
  EXPECT_EQ(fixed.hs->handle(retry_request(fixed.session_id(), group::secp256r1, std::nullopt), a).error().message,
            "fixed X25519 key share cannot be retried with a different X25519 group");
  Started s(false);
  auto r = s.hs->handle(retry_request(s.session_id(), 25, std::nullopt), a);  // secp521r1: not ours
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, alert::illegal_parameter);
  Started nothing(false);
  // A retry with neither a key_share nor a cookie asks for no change and is refused.
  EXPECT_FALSE(nothing.hs->handle(retry_request(nothing.session_id(), std::nullopt, std::nullopt), a));
}

}  // namespace
}  // namespace qc::tls::testing

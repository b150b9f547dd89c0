// Fixed and hybrid key shares: which exchanges a plan starts, what key_share
// carries, and how the server's choice is completed.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "openssl_peer.h"
#include "tls/codepoints.h"
#include "tls/key_shares.h"
#include "tls/mlkem768.h"

namespace qc::tls::testing {
namespace {

// Checks how a ClientHelloPlan with a pinned X25519 key turns into offered key shares and how the
// server's reply becomes a shared secret. initial_key_shares takes the supported group list and a
// plan, and it returns the running exchanges together with the key_share entries for the hello.
// complete_server_share then takes that offer, the server's chosen group and its share, and
// produces the secret or a typed error. CountingObserver records each time the pinned key's public
// half is reported, which shows how many X25519 exchanges the plan started.
struct CountingObserver : FixedX25519PublicKeyObserver {
  int calls = 0;
  Bytes last;
  Expected<void, TlsError> observe_public_key(ByteView k) override {
    ++calls;
    last.assign(k.begin(), k.end());
    return {};
  }
};

const std::array<uint8_t, 32> kFixed = {0x77, 1, 2, 3};
// These are the groups the config offers, passed to initial_key_shares as the first argument. A
// plan group outside this list is rejected, as the group 25 case shows.
const std::vector<uint16_t> kProvider = {group::x25519mlkem768, group::x25519, group::secp256r1, group::secp384r1,
                                         group::x25519kyber768draft00};

ClientHelloPlan plan_with(std::vector<uint16_t> key_shares, std::shared_ptr<CountingObserver> obs) {
  ClientHelloPlan p;
  FixedX25519KeyShare fixed(kFixed);
  fixed.with_observer(obs);
  p.with_fixed_x25519(fixed).with_key_share_plan(*ClientHelloKeySharePlan::from(std::move(key_shares)));
  return p;
}

TEST(KeyShares, ChromeShapeStartsOneExchangeForTwoEntries) {
  auto obs = std::make_shared<CountingObserver>();
  auto plan = plan_with({group::x25519mlkem768, group::x25519}, obs);
  auto offered = initial_key_shares(kProvider, &plan);
  ASSERT_TRUE(offered);
  // One exchange serves both entries, because the hybrid's X25519 half and the plain x25519 entry
  // share the pinned key. The observer fires once.
  EXPECT_EQ(offered->exchanges.size(), 1u);
  EXPECT_EQ(obs->calls, 1);
  auto entries = offered->key_share_entries();
  ASSERT_EQ(entries->size(), 2u);
  Bytes pub = x25519(kFixed);
  // 1216 bytes are the 1184-byte ML-KEM-768 encapsulation key followed by the 32-byte X25519 key.
  EXPECT_EQ((*entries)[0].second.size(), 1216u);
  EXPECT_EQ(Bytes((*entries)[0].second.end() - 32, (*entries)[0].second.end()), pub);
  EXPECT_EQ((*entries)[1].second, pub);
  EXPECT_EQ(obs->last, pub);

  // The server picks X25519: the fixed key answers.
  std::array<uint8_t, 32> server{9};
  Bytes server_pub = x25519(server);
  auto secret = complete_server_share(*offered, group::x25519, server_pub);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->bytes, x25519(kFixed, server_pub));
}

TEST(KeyShares, PlanOrderAndGroupsWithoutHybridComponent) {
  auto obs = std::make_shared<CountingObserver>();
  auto plan = plan_with({group::x25519, group::x25519mlkem768}, obs);
  auto offered = initial_key_shares(kProvider, &plan);
  ASSERT_TRUE(offered);
  // With plain x25519 listed first, the shared exchange is not used: two exchanges start and the
  // observer fires twice.
  EXPECT_EQ(offered->exchanges.size(), 2u);
  EXPECT_EQ(obs->calls, 2);

  auto obs2 = std::make_shared<CountingObserver>();
  auto p256 = plan_with({group::secp256r1}, obs2);
  auto ec = initial_key_shares(kProvider, &p256);
  ASSERT_TRUE(ec);
  EXPECT_EQ(obs2->calls, 0);
  // A secp256r1 share is a 65-byte uncompressed point, and it never reaches the X25519 observer.
  EXPECT_EQ(ec->payload_for(group::secp256r1)->size(), 65u);

  auto missing = plan_with({group::x25519}, obs);
  // supported_groups is narrowed to secp256r1, so the x25519 key share no longer has a matching
  // supported group.
  missing.with_supported_groups(*ClientHelloSupportedGroups::from({group::secp256r1}));
  EXPECT_EQ(initial_key_shares(kProvider, &missing).error().message,
            "ClientHello key share group must also be present in supported_groups");
  auto unknown = plan_with({25}, obs);
  EXPECT_EQ(initial_key_shares(kProvider, &unknown).error().message,
            "ClientHello key share group is not supported by this config");
}

TEST(KeyShares, HybridSecretsAndBadServerShares) {
  auto obs = std::make_shared<CountingObserver>();
  for (uint16_t g : {group::x25519mlkem768, group::x25519kyber768draft00}) {
    auto plan = plan_with({g}, obs);
    auto offered = initial_key_shares(kProvider, &plan);
    ASSERT_TRUE(offered);
    Bytes pub(offered->payload_for(g)->begin(), offered->payload_for(g)->end());
    ASSERT_EQ(pub.size(), 1216u);
    bool mlkem_first = g == group::x25519mlkem768;
    // x25519mlkem768 puts the ML-KEM key first and X25519 last, while x25519kyber768draft00 puts
    // X25519 first. The server share and the expected secret follow the same order.
    Bytes ek = mlkem_first ? Bytes(pub.begin(), pub.begin() + 1184) : Bytes(pub.begin() + 32, pub.end());
    Bytes client_x = mlkem_first ? Bytes(pub.end() - 32, pub.end()) : Bytes(pub.begin(), pub.begin() + 32);
    std::array<uint8_t, 32> server{5};
    uint8_t m[32] = {6}, ct[mlkem768::kCiphertextSize], k[32];
    ASSERT_TRUE(mlkem768::encapsulate_deterministic(ek.data(), m, ct, k));
    Bytes sx = x25519(server);
    Bytes share = mlkem_first ? Bytes(ct, ct + sizeof(ct)) : sx;
    Bytes tail = mlkem_first ? sx : Bytes(ct, ct + sizeof(ct));
    share.insert(share.end(), tail.begin(), tail.end());
    Bytes xss = x25519(server, client_x);
    Bytes expect;
    if (mlkem_first) {
      expect.assign(k, k + 32);
      expect.insert(expect.end(), xss.begin(), xss.end());
    } else {
      // For the draft group the ML-KEM half comes from kyber_shared_secret over the ciphertext and
      // k instead of k alone, and it goes after the X25519 secret.
      auto kyber = kyber_shared_secret(ByteView(ct, sizeof(ct)), ByteView(k, 32));
      expect = xss;
      expect.insert(expect.end(), kyber.begin(), kyber.end());
    }
    for (size_t bad : {share.size() - 1, share.size() + 1}) {
      // Each wrong length gets a fresh offer, which leaves the original offer for the correctly
      // sized share below.
      auto again = initial_key_shares(kProvider, &plan);
      Bytes wrong(bad, 1);
      EXPECT_EQ(complete_server_share(*again, g, wrong).error().kind, TlsErrorKind::peer_misbehaved);
    }
    auto secret = complete_server_share(*offered, g, share);
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(secret->bytes, expect);
  }
  // A group that was not offered, and X25519 shares of the wrong size.
  auto plan = plan_with({group::x25519}, obs);
  auto offered = initial_key_shares(kProvider, &plan);
  EXPECT_EQ(complete_server_share(*offered, group::secp256r1, Bytes(65, 4)).error().alert, alert::illegal_parameter);
  // Plain X25519 shares must be exactly 32 bytes, so 31 and 33 are both refused as peer
  // misbehaviour.
  for (size_t n : {31u, 33u}) {
    auto o = initial_key_shares(kProvider, &plan);
    EXPECT_EQ(complete_server_share(*o, group::x25519, Bytes(n, 9)).error().kind, TlsErrorKind::peer_misbehaved);
  }
  auto o = initial_key_shares(kProvider, &plan);
  EXPECT_FALSE(complete_server_share(*o, group::x25519, Bytes(32, 0)));  // all-zero agreement
}

}  // namespace
}  // namespace qc::tls::testing

/*
 * Builds the client's TLS 1.3 key exchanges and matches the server's reply to one of them.
 * start_fresh and start_key_exchange_for_group create one ActiveKeyExchange per group: X25519 from
 * a raw 32-byte key, P-256 or P-384 from a generated EC key, or a hybrid that wraps a started
 * X25519 exchange together with a fresh ML-KEM-768 key pair. initial_key_shares, or
 * retry_key_share after a retry, fills OfferedKeyShares, whose groups list may name a hybrid's
 * X25519 half without a separate exchange; payload_for resolves both cases. complete_server_share
 * picks the single exchange matching the server's group, discards the others and returns the
 * shared secret.
 */
#include "tls/key_shares.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "tls/codepoints.h"
#include "tls/mlkem768.h"

namespace qc::tls {

TlsError invalid_key_share_error() {
  return TlsError::misbehaved("peer misbehaved: invalid key share", alert::illegal_parameter);
}

// Default for exchanges without a classical half: a server answering such an exchange through its
// classical group is treated as a bad key share.
Expected<SecretBytes, TlsError> ActiveKeyExchange::complete_hybrid_component(ByteView) {
  return unexpected(invalid_key_share_error());
}

// The caller's provider list can narrow this set further, as start_key_exchange_for_group checks
// both.
bool group_supported(uint16_t g) {
  return g == group::x25519 || g == group::secp256r1 || g == group::secp384r1 || g == group::x25519mlkem768 ||
         g == group::x25519kyber768draft00;
}

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// OpenSSL must report exactly `expect` bytes, or the peer share is rejected. The context is freed
// before `ok` is tested, so every path releases it.
Expected<SecretBytes, TlsError> derive(EVP_PKEY* ours, EVP_PKEY* peer, size_t expect) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ours, nullptr);
  SecretBytes out(expect);
  size_t len = expect;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out.bytes.data(), &len) == 1 && len == expect;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return unexpected(invalid_key_share_error());
  // ORs every byte without an early exit and rejects an all-zero secret, which X25519 yields for
  // small-order peer points.
  uint8_t acc = 0;
  for (uint8_t b : out.bytes) acc |= b;
  if (acc == 0) return unexpected(invalid_key_share_error());
  return out;
}

// Keeps its own copy of the raw private key so x25519_private_key can return it; the destructor
// cleanses that copy.
class X25519Exchange final : public ActiveKeyExchange {
 public:
  X25519Exchange(Pkey key, const std::array<uint8_t, 32>& priv) : key_(std::move(key)), priv_(priv) {
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &len);
  }
  ~X25519Exchange() override { OPENSSL_cleanse(priv_.data(), priv_.size()); }
  uint16_t group() const override { return group::x25519; }
  ByteView pub_key() const override { return pub_; }
  const std::array<uint8_t, 32>* x25519_private_key() const override { return &priv_; }
  Expected<SecretBytes, TlsError> complete(ByteView peer) override {
    // Only a raw 32-byte X25519 public key is accepted.
    if (peer.size() != 32) return unexpected(invalid_key_share_error());
    Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
    if (!p) return unexpected(invalid_key_share_error());
    return derive(key_.get(), p.get(), 32);
  }

 private:
  Pkey key_;
  std::array<uint8_t, 32> priv_;
  std::array<uint8_t, 32> pub_{};
};

class EcdheExchange final : public ActiveKeyExchange {
 public:
  // pub_ holds OpenSSL's encoded point, which complete expects in the uncompressed form from the
  // peer.
  EcdheExchange(uint16_t g, Pkey key) : group_(g), key_(std::move(key)) {
    unsigned char* enc = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(key_.get(), &enc);
    pub_.assign(enc, enc + n);
    OPENSSL_free(enc);
  }
  uint16_t group() const override { return group_; }
  ByteView pub_key() const override { return pub_; }
  Expected<SecretBytes, TlsError> complete(ByteView peer) override {
    // Coordinate size per curve: P-256 replies must be 1 + 2·32 = 65 bytes starting with 0x04,
    // P-384 replies 97 bytes; the derived secret is one coordinate long.
    size_t coord = group_ == group::secp256r1 ? 32 : 48;
    if (peer.size() != 1 + 2 * coord || peer[0] != 4) return unexpected(invalid_key_share_error());
    Pkey p(EVP_PKEY_new());
    // Copying our parameters puts the peer key on the same curve before its point is set; a point
    // OpenSSL cannot decode becomes a bad key share.
    if (!p || EVP_PKEY_copy_parameters(p.get(), key_.get()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(p.get(), peer.data(), peer.size()) != 1)
      return unexpected(invalid_key_share_error());
    return derive(key_.get(), p.get(), coord);
  }

 private:
  uint16_t group_;
  Pkey key_;
  Bytes pub_;
};

// ML-KEM-768 key pair with a wiped decapsulation key.
struct MlKemKeyPair {
  std::array<uint8_t, mlkem768::kEncapsulationKeySize> ek{};
  std::array<uint8_t, mlkem768::kDecapsulationKeySize> dk{};
  ~MlKemKeyPair() { OPENSSL_cleanse(dk.data(), dk.size()); }
  // 64 random bytes: the first 32 feed keygen as d, the last 32 as z; the seed is cleansed after
  // use.
  bool generate() {
    uint8_t seed[64];
    if (RAND_bytes(seed, sizeof(seed)) != 1) return false;
    mlkem768::keygen_from_seed(seed, seed + 32, ek.data(), dk.data());
    OPENSSL_cleanse(seed, sizeof(seed));
    return true;
  }
  // The ciphertext size is checked here, so callers may pass any slice; the result is always 32
  // bytes.
  Expected<SecretBytes, TlsError> decapsulate(ByteView ct) const {
    SecretBytes ss(32);
    if (ct.size() != mlkem768::kCiphertextSize || !mlkem768::decapsulate(dk.data(), ct.data(), ss.bytes.data()))
      return unexpected(invalid_key_share_error());
    return ss;
  }
};

// Layout: our share is ek followed by the X25519 public key; the server sends ciphertext then 32
// X25519 bytes; the secret is the 32-byte ML-KEM secret followed by the 32-byte X25519 secret.
class X25519MlKem768Exchange final : public ActiveKeyExchange {
 public:
  explicit X25519MlKem768Exchange(std::unique_ptr<ActiveKeyExchange> classical) : classical_(std::move(classical)) {}
  // Must run before pub_key is read, as pub_ stays empty until then; false means only that random
  // generation failed.
  bool start() {
    if (!kem_.generate()) return false;
    pub_.assign(kem_.ek.begin(), kem_.ek.end());
    ByteView c = classical_->pub_key();
    pub_.insert(pub_.end(), c.begin(), c.end());
    return true;
  }
  uint16_t group() const override { return group::x25519mlkem768; }
  ByteView pub_key() const override { return pub_; }
  // Exposes the X25519 half so a server picking plain x25519 can be answered by this same key.
  std::optional<std::pair<uint16_t, ByteView>> hybrid_component() const override {
    return std::make_pair(group::x25519, classical_->pub_key());
  }
  const std::array<uint8_t, 32>* x25519_private_key() const override { return classical_->x25519_private_key(); }
  Expected<SecretBytes, TlsError> complete(ByteView peer) override {
    if (peer.size() != mlkem768::kCiphertextSize + 32) return unexpected(invalid_key_share_error());
    auto pq = kem_.decapsulate(peer.first(mlkem768::kCiphertextSize));
    if (!pq) return unexpected(pq.error());
    auto cl = classical_->complete(peer.subspan(mlkem768::kCiphertextSize));
    if (!cl) return unexpected(cl.error());
    SecretBytes out;
    out.bytes = pq->bytes;
    out.bytes.insert(out.bytes.end(), cl->bytes.begin(), cl->bytes.end());
    return out;
  }
  // Used when the server chose the classical group: only the X25519 half is completed.
  Expected<SecretBytes, TlsError> complete_hybrid_component(ByteView peer) override {
    return classical_->complete(peer);
  }

 private:
  std::unique_ptr<ActiveKeyExchange> classical_;
  MlKemKeyPair kem_;
  Bytes pub_;
};

// Reverses the hybrid order: our share is X25519 then ek, the server sends 32 X25519 bytes then
// the ciphertext, and the secret is the X25519 secret followed by kyber_shared_secret of the
// ciphertext.
class X25519Kyber768Draft00Exchange final : public ActiveKeyExchange {
 public:
  explicit X25519Kyber768Draft00Exchange(std::unique_ptr<ActiveKeyExchange> classical)
      : classical_(std::move(classical)) {}
  bool start() {
    if (!kem_.generate()) return false;
    ByteView c = classical_->pub_key();
    pub_.assign(c.begin(), c.end());
    pub_.insert(pub_.end(), kem_.ek.begin(), kem_.ek.end());
    return true;
  }
  uint16_t group() const override { return group::x25519kyber768draft00; }
  ByteView pub_key() const override { return pub_; }
  std::optional<std::pair<uint16_t, ByteView>> hybrid_component() const override {
    return std::make_pair(group::x25519, classical_->pub_key());
  }
  const std::array<uint8_t, 32>* x25519_private_key() const override { return classical_->x25519_private_key(); }
  Expected<SecretBytes, TlsError> complete(ByteView peer) override {
    if (peer.size() != 32 + mlkem768::kCiphertextSize) return unexpected(invalid_key_share_error());
    auto cl = classical_->complete(peer.first(32));
    if (!cl) return unexpected(cl.error());
    ByteView ct = peer.subspan(32);
    auto pq = kem_.decapsulate(ct);
    if (!pq) return unexpected(pq.error());
    auto k = kyber_shared_secret(ct, pq->view());
    SecretBytes out;
    out.bytes = cl->bytes;
    out.bytes.insert(out.bytes.end(), k.begin(), k.end());
    // The derived 32 bytes were copied into `out`, so the local array is cleansed.
    OPENSSL_cleanse(k.data(), k.size());
    return out;
  }
  Expected<SecretBytes, TlsError> complete_hybrid_component(ByteView peer) override {
    return classical_->complete(peer);
  }

 private:
  std::unique_ptr<ActiveKeyExchange> classical_;
  MlKemKeyPair kem_;
  Bytes pub_;
};

bool in(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TlsError not_supported_by_config() {
  return TlsError::general("ClientHello key share group is not supported by this config");
}

}  // namespace

// SHA3-256 of the ciphertext is appended to the ML-KEM secret and SHAKE256 is squeezed to 32
// bytes.
std::array<uint8_t, 32> kyber_shared_secret(ByteView ct, ByteView k) {
  uint8_t h[32];
  EVP_Digest(ct.data(), ct.size(), h, nullptr, EVP_sha3_256(), nullptr);
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, k.data(), k.size());
  EVP_DigestUpdate(ctx, h, 32);
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// The caller's key is copied into the exchange; the caller still owns and must wipe its own array.
Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_fixed_x25519(const std::array<uint8_t, 32>& key) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
  if (!k) return unexpected(TlsError::general("invalid fixed X25519 private key"));
  auto ex = std::make_unique<X25519Exchange>(std::move(k), key);
  if (ex->pub_key().size() != 32) return unexpected(TlsError::general("aws-lc X25519 public key was not 32 bytes"));
  return std::unique_ptr<ActiveKeyExchange>(std::move(ex));
}

// The classical half must be X25519, as the hybrid layouts fix it at 32 bytes; start() can fail
// only on random generation, hence random_failed.
Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_x25519mlkem768_with_classical(
    std::unique_ptr<ActiveKeyExchange> classical) {
  if (classical->group() != group::x25519)
    return unexpected(TlsError::general("hybrid key exchange fixed classical component has the wrong group"));
  auto ex = std::make_unique<X25519MlKem768Exchange>(std::move(classical));
  if (!ex->start()) return unexpected(TlsError{TlsErrorKind::random_failed, kRandomFailed, alert::internal_error});
  return std::unique_ptr<ActiveKeyExchange>(std::move(ex));
}

Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_x25519kyber768draft00_with_classical(
    std::unique_ptr<ActiveKeyExchange> classical) {
  if (classical->group() != group::x25519)
    return unexpected(TlsError::general("draft X25519Kyber768 fixed classical component has the wrong group"));
  auto ex = std::make_unique<X25519Kyber768Draft00Exchange>(std::move(classical));
  if (!ex->start()) return unexpected(TlsError{TlsErrorKind::random_failed, kRandomFailed, alert::internal_error});
  return std::unique_ptr<ActiveKeyExchange>(std::move(ex));
}

// Worked path for g = x25519mlkem768: draw 32 random bytes, build an X25519Exchange through
// start_fixed_x25519, cleanse the local key, then wrap it in the hybrid, which draws its own
// ML-KEM seed.
Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_fresh(uint16_t g) {
  switch (g) {
    case group::x25519:
    case group::x25519mlkem768:
    case group::x25519kyber768draft00: {
      std::array<uint8_t, 32> key;
      if (RAND_bytes(key.data(), 32) != 1)
        return unexpected(TlsError{TlsErrorKind::random_failed, kRandomFailed, alert::internal_error});
      auto x = start_fixed_x25519(key);
      OPENSSL_cleanse(key.data(), key.size());
      if (!x || g == group::x25519) return x;
      return g == group::x25519mlkem768 ? start_x25519mlkem768_with_classical(std::move(*x))
                                        : start_x25519kyber768draft00_with_classical(std::move(*x));
    }
    case group::secp256r1:
    case group::secp384r1: {
      // The EC curve name is picked from the group; no other group reaches this branch.
      Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", g == group::secp256r1 ? "P-256" : "P-384"));
      if (!k) return unexpected(TlsError::general("key generation failed"));
      return std::unique_ptr<ActiveKeyExchange>(std::make_unique<EcdheExchange>(g, std::move(k)));
    }
    default:
      return unexpected(not_supported_by_config());
  }
}

// The first exchange that matches wins, by its own group or by its classical half. With exchanges
// [X25519MLKEM768] and g = x25519, the hybrid's 32-byte X25519 key is returned, so the ClientHello
// carries those bytes twice.
std::optional<ByteView> OfferedKeyShares::payload_for(uint16_t g) const {
  for (const auto& ex : exchanges) {
    if (ex->group() == g) return ex->pub_key();
    if (auto h = ex->hybrid_component(); h && h->first == g) return h->second;
  }
  return std::nullopt;
}

bool OfferedKeyShares::contains_group(uint16_t g) const { return in(groups, g); }

// One entry per listed group, in list order; any group without a payload fails the whole list.
Expected<std::vector<std::pair<uint16_t, Bytes>>, TlsError> OfferedKeyShares::key_share_entries() const {
  std::vector<std::pair<uint16_t, Bytes>> out;
  for (uint16_t g : groups) {
    auto p = payload_for(g);
    if (!p) return unexpected(TlsError::general("ClientHello key share group is unavailable"));
    out.emplace_back(g, Bytes(p->begin(), p->end()));
  }
  return out;
}

Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_key_exchange_for_group(
    const std::vector<uint16_t>& provider, uint16_t g, const ClientHelloPlan* plan) {
  // Both the provider list and group_supported must allow g. A fixed key applies only when the
  // plan supplies one and g is X25519 or an X25519 hybrid; every other case draws fresh keys.
  if (!in(provider, g) || !group_supported(g)) return unexpected(not_supported_by_config());
  bool fixable = g == group::x25519 || g == group::x25519mlkem768 || g == group::x25519kyber768draft00;
  if (!(plan && plan->fixed_x25519 && fixable)) return start_fresh(g);

  auto classical = start_fixed_x25519(plan->fixed_x25519->private_key());
  if (!classical) return classical;
  // Held in an Expected so each hybrid branch can replace it with its wrapped form.
  Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> ex = std::move(classical);
  if (g == group::x25519mlkem768) ex = start_x25519mlkem768_with_classical(std::move(*ex));
  if (g == group::x25519kyber768draft00) ex = start_x25519kyber768draft00_with_classical(std::move(*ex));
  if (!ex) return ex;
  // For hybrids the fixed key's public half is read through hybrid_component, so the observer
  // always sees the 32-byte X25519 key.
  ByteView pub = g == group::x25519 ? (*ex)->pub_key() : (*ex)->hybrid_component()->second;
  if (pub.size() != 32) return unexpected(TlsError::general("fixed X25519 public key was not 32 bytes"));
  // An observer error aborts the exchange, and its error is returned unchanged.
  if (const auto& obs = plan->fixed_x25519->observer()) {
    auto r = obs->observe_public_key(pub);
    if (!r) return unexpected(r.error());
  }
  return ex;
}

Expected<OfferedKeyShares, TlsError> initial_key_shares(const std::vector<uint16_t>& provider,
                                                       const ClientHelloPlan* plan) {
  OfferedKeyShares out;
  // Planned mode: each planned group must also appear in supported_groups when that list is set,
  // and groups keeps the planned order. Plan [x25519mlkem768, x25519] yields one hybrid exchange
  // serving both entries.
  if (plan && plan->key_share_plan) {
    const auto& k = plan->key_share_plan->values();
    if (plan->supported_groups)
      for (uint16_t g : k)
        if (!in(plan->supported_groups->values(), g))
          return unexpected(TlsError::general("ClientHello key share group must also be present in supported_groups"));
    out.groups = k;
    for (uint16_t g : k) {
      if (out.payload_for(g)) continue;  // served by an earlier hybrid's classical half
      auto ex = start_key_exchange_for_group(provider, g, plan);
      if (!ex) return unexpected(ex.error());
      out.exchanges.push_back(std::move(*ex));
    }
    return out;
  }
  uint16_t g;
  // Otherwise a single share is offered, for the first supported_groups entry (the list must be
  // non-empty) or else the first provider group this client can run.
  if (plan && plan->supported_groups) {
    g = plan->supported_groups->values().front();
    if (!in(provider, g) || !group_supported(g))
      return unexpected(TlsError::general("ClientHello supported group is not supported by this config"));
  } else {
    auto it = std::find_if(provider.begin(), provider.end(), group_supported);
    if (it == provider.end()) return unexpected(TlsError::general("no key exchange groups are configured"));
    g = *it;
  }
  auto ex = start_key_exchange_for_group(provider, g, plan);
  if (!ex) return unexpected(ex.error());
  out.groups.push_back((*ex)->group());
  // A hybrid also advertises its X25519 half when the provider lists x25519, without starting a
  // second exchange.
  if (auto h = (*ex)->hybrid_component(); h && in(provider, h->first)) out.groups.push_back(h->first);
  out.exchanges.push_back(std::move(*ex));
  return out;
}

Expected<OfferedKeyShares, TlsError> retry_key_share(const std::vector<uint16_t>& provider, uint16_t g) {
  // No plan is passed, so a retried share always uses fresh keys, even where the first ClientHello
  // used a fixed key.
  auto ex = start_key_exchange_for_group(provider, g, nullptr);
  if (!ex) return unexpected(ex.error());
  OfferedKeyShares out;
  out.groups = {g};
  out.exchanges.push_back(std::move(*ex));
  return out;
}

Expected<SecretBytes, TlsError> complete_server_share(OfferedKeyShares& offered, uint16_t g, ByteView share) {
  auto wrong = [] {
    return TlsError::misbehaved("peer misbehaved: wrong group for key share", alert::illegal_parameter);
  };
  // The group must be one the ClientHello listed, whether or not it has its own exchange.
  if (!offered.contains_group(g)) return unexpected(wrong());
  for (auto& ex : offered.exchanges) {
    if (ex->group() == g) {
      // Every other exchange is destroyed before completion, so `offered` is emptied whatever the
      // outcome; a second call finds no exchanges and returns the wrong-group error.
      auto chosen = std::move(ex);
      offered.exchanges.clear();
      return chosen->complete(share);
    }
    if (auto h = ex->hybrid_component(); h && h->first == g) {
      auto chosen = std::move(ex);
      offered.exchanges.clear();
      return chosen->complete_hybrid_component(share);
    }
  }
  return unexpected(wrong());
}

}  // namespace qc::tls

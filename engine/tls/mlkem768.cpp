/*
 * Implements ML-KEM-768 key generation, deterministic encapsulation and decapsulation over
 * OpenSSL's SHA-3 and SHAKE digests. Polynomials of 256 coefficients mod 3329 are sampled from
 * SHAKE output (sample_ntt for the public matrix, sample_cbd for secrets and noise), moved into
 * the NTT domain using compile-time zeta tables, multiplied there by mul_acc and packed by
 * byte_encode and compress. keygen_from_seed writes the ek and dk byte layouts that pke_encrypt
 * and decapsulate later slice at fixed offsets, so all three must agree on them. Secret
 * intermediates sit in Wiped holders that cleanse themselves on scope exit.
 */
#include "tls/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string_view>

namespace qc::tls::mlkem768 {
namespace {

// n, k, q and the compression widths du and dv used for the two ciphertext parts.
constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // ByteEncode12 of one polynomial

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using PolyVec = std::array<Poly, kK>;

// Wipes the secret polynomials and buffers it owns on scope exit.
template <class T>
struct Wiped {
  // Value-initialised, so Wiped polynomials start at zero, which mul_acc accumulators rely on.
  T value{};
  ~Wiped() { OPENSSL_cleanse(&value, sizeof(value)); }
  T& operator*() { return value; }
  T* operator->() { return &value; }
};

// Reverses the low 7 bits, e.g. 1 becomes 64 and 3 becomes 96.
constexpr uint32_t bitrev7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// Repeated multiplication, run only at compile time through make_tables; r·b stays below 3329²,
// which fits 32 bits.
constexpr uint32_t powmod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * b % kQ;
  return r;
}

struct Tables {
  uint16_t zetas[128];
  uint16_t gammas[128];
};

// zetas[i] = 17^bitrev7(i) and gammas[i] = 17^(2·bitrev7(i)+1), both mod q.
constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t i = 0; i < 128; ++i) {
    t.zetas[i] = uint16_t(powmod(17, bitrev7(i)));
    t.gammas[i] = uint16_t(powmod(17, 2 * bitrev7(i) + 1));
  }
  return t;
}
constexpr Tables kTables = make_tables();

// Branch-free modular arithmetic (secret coefficients pass through it).
// x < 2q -> x mod q.
inline uint16_t csub(uint32_t x) {
  // If x < q the subtraction wraps, its top bit is 1 and q is added back: csub(5) = 5, while
  // csub(3330) = 1.
  uint32_t r = x - kQ;
  return uint16_t(r + (kQ & (0u - (r >> 31))));
}
// Barrett reduction for x < 2^24 (every product of two reduced values).
inline uint16_t reduce(uint32_t x) {
  // The estimate t may be one short, leaving a value below 2q for csub. For x = 3328·3328 =
  // 11075584, t = 3326, x − t·q = 3330 and csub gives 1.
  uint32_t t = uint32_t((uint64_t(x) * 5039) >> 24);  // 5039 = floor(2^24 / q)
  return csub(x - t * kQ);
}
inline uint16_t add(uint16_t a, uint16_t b) { return csub(uint32_t(a) + b); }
// Adding q first keeps a − b from wrapping; the sum stays below 2q.
inline uint16_t sub(uint16_t a, uint16_t b) { return csub(uint32_t(a) + kQ - b); }
inline uint16_t mul(uint16_t a, uint16_t b) { return reduce(uint32_t(a) * b); }

// Seven butterfly layers, len 128 down to 2, use zetas[1..127] in order; the output is 128
// coefficient pairs (2i, 2i+1) that mul_acc multiplies pairwise.
void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

// Undoes ntt layer by layer, reading zetas from index 127 down to 1.
void inv_ntt(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  // Check: 128·3303 = 422784 = 127·3329 + 1.
  for (auto& c : f) c = mul(c, 3303);  // 128^-1 mod q
}

// h += f * g in the NTT domain.
void mul_acc(Poly& h, const Poly& f, const Poly& g) {
  // Each pair is a0 + a1·X modulo X² − gammas[i], giving c0 = a0b0 + a1b1·γ and c1 = a0b1 + a1b0;
  // results are added into h, so callers start from a zeroed h.
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = add(mul(a0, b0), mul(mul(a1, b1), kTables.gammas[i]));
    uint16_t c1 = add(mul(a0, b1), mul(a1, b0));
    h[2 * i] = add(h[2 * i], c0);
    h[2 * i + 1] = add(h[2 * i + 1], c1);
  }
}

// Packs d-bit coefficients little-endian into 32·d bytes: 384 for d = 12, 320 for d = 10, 128 for
// d = 4. Coefficients must already be below 2^d.
void byte_encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d; for d = 12 the values are reduced mod q as FIPS 203 says.
void byte_decode(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  size_t p = 0;
  uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t(in[p++]) << bits;
      bits += 8;
    }
    uint32_t v = acc & mask;
    acc >>= d;
    bits -= d;
    // A 12-bit value is below 4096 < 2q, so one csub reduces it.
    f[i] = d == 12 ? csub(v) : uint16_t(v);
  }
}

// Rounds 2^d·x/q and keeps d bits. For d = 1: 0 gives 0, 1665 gives 1, 3328 rounds to 2 and wraps
// to 0.
inline uint16_t compress(uint16_t x, int d) {
  return uint16_t(((uint32_t(x) << d) + kQ / 2) / kQ & ((1u << d) - 1));
}
// Rounds q·y/2^d, e.g. y = 1, d = 4 gives (3329 + 8) >> 4 = 208.
inline uint16_t decompress(uint16_t y, int d) {
  return uint16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d);
}

// Explicitly fetched once: OpenSSL 3 otherwise fetches the algorithm on every init.
const EVP_MD* fetched(const char* name) {
  struct Cache {
    EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE-128", nullptr);
    EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE-256", nullptr);
  };
  // Built once, on first call; any name other than the first three returns SHAKE-256.
  static const Cache cache;
  std::string_view n(name);
  return n == "SHA3-256" ? cache.sha3_256 : n == "SHA3-512" ? cache.sha3_512 : n == "SHAKE-128" ? cache.shake128 : cache.shake256;
}

bool digest(const EVP_MD* md, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, uint8_t* out,
            size_t outlen) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, a, alen) == 1 &&
            (blen == 0 || EVP_DigestUpdate(ctx, b, blen) == 1);
  if (ok) {
    // XOFs squeeze outlen bytes; fixed digests ignore outlen and write their own size.
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF)
      ok = EVP_DigestFinalXOF(ctx, out, outlen) == 1;
    else
      ok = EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

// SHA3-512 of a || b; callers split the 64 bytes into two 32-byte halves.
void hash_g(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen, uint8_t out[64]) {
  digest(fetched("SHA3-512"), a, alen, b, blen, out, 64);
}
void hash_h(const uint8_t* a, size_t alen, uint8_t out[32]) { digest(fetched("SHA3-256"), a, alen, nullptr, 0, out, 32); }

// SamplePolyCBD_2 over PRF_2(s, b) = SHAKE256(s || b, 128 bytes).
void sample_cbd(const uint8_t seed[32], uint8_t nonce, Poly& f) {
  Wiped<std::array<uint8_t, 128>> buf;
  digest(fetched("SHAKE-256"), seed, 32, &nonce, 1, buf->data(), buf->size());
  for (int i = 0; i < kN / 2; ++i) {
    uint8_t byte = (*buf)[i];
    for (int h = 0; h < 2; ++h) {
      // Each nibble gives one coefficient: x = bit0 + bit1, y = bit2 + bit3, stored as x − y mod
      // q. Nibble 0b1100 gives 0 − 2, stored as 3327.
      uint8_t n = uint8_t(byte >> (4 * h));
      int x = (n & 1) + ((n >> 1) & 1);
      int y = ((n >> 2) & 1) + ((n >> 3) & 1);
      f[2 * i + h] = uint16_t((x - y + int(kQ)) % int(kQ));
    }
  }
}

// SampleNTT(rho || j || i). OpenSSL 3.0 squeezes a XOF once, so squeeze enough
// for virtually every seed and squeeze again, longer, in the rare other case.
void sample_ntt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& a) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  // Tries 840, 1680, 3360 and then 6720 bytes, returning after the 6720-byte squeeze; a longer
  // squeeze repeats the shorter one as its prefix, so earlier samples are unchanged.
  for (size_t len = 168 * 5;; len *= 2) {
    uint8_t stack_buf[168 * 5];
    std::array<uint8_t, 168 * 40> big{};
    uint8_t* buf = len <= sizeof(stack_buf) ? stack_buf : big.data();
    if (len > big.size()) len = big.size();
    digest(fetched("SHAKE-128"), seed, sizeof(seed), nullptr, 0, buf, len);
    int n = 0;
    // Three bytes yield two 12-bit candidates; values of q or more are skipped.
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      uint32_t d1 = buf[p] | (uint32_t(buf[p + 1] & 0x0F) << 8);
      uint32_t d2 = (buf[p + 1] >> 4) | (uint32_t(buf[p + 2]) << 4);
      if (d1 < kQ) a[n++] = uint16_t(d1);
      if (d2 < kQ && n < kN) a[n++] = uint16_t(d2);
    }
    if (n == kN || len == big.size()) return;
  }
}

void generate_matrix(const uint8_t rho[32], PolyVec (&a)[kK]) {
  // a[i][j] is sampled with bytes (j, i); pke_encrypt reads a[j][i] to use the transpose.
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) sample_ntt(rho, uint8_t(j), uint8_t(i), a[i][j]);
}

// K-PKE.Encrypt(ek, m, r).
void pke_encrypt(const uint8_t ek[kEncapsulationKeySize], const uint8_t m[32], const uint8_t r[32],
                 uint8_t ct[kCiphertextSize]) {
  PolyVec t_hat;
  // ek layout: three 384-byte encodings of t̂, then the 32-byte rho.
  for (int i = 0; i < kK; ++i) byte_decode(ek + i * kPolyBytes, 12, t_hat[i]);
  const uint8_t* rho = ek + kK * kPolyBytes;
  PolyVec a[kK];
  generate_matrix(rho, a);
  Wiped<PolyVec> y, e1;
  Wiped<Poly> e2, mu, v;
  // y uses nonces 0–2, e1 3–5 and e2 6, all under the seed r.
  uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) sample_cbd(r, nonce++, (*y)[i]);
  for (int i = 0; i < kK; ++i) sample_cbd(r, nonce++, (*e1)[i]);
  sample_cbd(r, nonce, *e2);
  for (int i = 0; i < kK; ++i) ntt((*y)[i]);
  Wiped<PolyVec> u;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) mul_acc((*u)[i], a[j][i], (*y)[j]);  // A^T y
    inv_ntt((*u)[i]);
    for (int c = 0; c < kN; ++c) (*u)[i][c] = add((*u)[i][c], (*e1)[i][c]);
  }
  // Each message bit becomes 0 or (q+1)/2 = 1665.
  for (int c = 0; c < kN; ++c) (*mu)[c] = uint16_t(((m[c / 8] >> (c % 8)) & 1) * ((kQ + 1) / 2));
  for (int j = 0; j < kK; ++j) mul_acc(*v, t_hat[j], (*y)[j]);
  inv_ntt(*v);
  for (int c = 0; c < kN; ++c) (*v)[c] = add(add((*v)[c], (*e2)[c]), (*mu)[c]);
  Poly tmp;
  // Ciphertext layout: three 320-byte u encodings, then 128 bytes of v, 1088 bytes in all.
  for (int i = 0; i < kK; ++i) {
    for (int c = 0; c < kN; ++c) tmp[c] = compress((*u)[i][c], kDu);
    byte_encode(tmp, kDu, ct + i * 320);
  }
  for (int c = 0; c < kN; ++c) tmp[c] = compress((*v)[c], kDv);
  byte_encode(tmp, kDv, ct + kK * 320);
  OPENSSL_cleanse(tmp.data(), sizeof(tmp));
}

// K-PKE.Decrypt(dk, c).
void pke_decrypt(const uint8_t dk_pke[kK * kPolyBytes], const uint8_t ct[kCiphertextSize], uint8_t m[32]) {
  Wiped<PolyVec> s_hat;
  Wiped<Poly> w;
  // dk_pke holds ŝ already in the NTT domain, as keygen_from_seed encoded it.
  for (int i = 0; i < kK; ++i) byte_decode(dk_pke + i * kPolyBytes, 12, (*s_hat)[i]);
  for (int i = 0; i < kK; ++i) {
    Poly u;
    byte_decode(ct + i * 320, kDu, u);
    for (auto& c : u) c = decompress(c, kDu);
    ntt(u);
    mul_acc(*w, (*s_hat)[i], u);
  }
  inv_ntt(*w);
  Poly v;
  byte_decode(ct + kK * 320, kDv, v);
  std::memset(m, 0, 32);
  for (int c = 0; c < kN; ++c) {
    uint16_t diff = sub(decompress(v[c], kDv), (*w)[c]);
    // The bit is 1 when v − w lies nearer q/2 than 0.
    m[c / 8] |= uint8_t(compress(diff, 1) << (c % 8));
  }
}

}  // namespace

void keygen_from_seed(const uint8_t d[kSeedSize], const uint8_t z[kSeedSize], uint8_t ek[kEncapsulationKeySize],
                      uint8_t dk[kDecapsulationKeySize]) {
  Wiped<std::array<uint8_t, 64>> rho_sigma;
  const uint8_t k = kK;
  // Appending k = 3 to d separates this derivation; rho is the first half of the output, sigma the
  // second.
  hash_g(d, 32, &k, 1, rho_sigma->data());
  const uint8_t* rho = rho_sigma->data();
  const uint8_t* sigma = rho_sigma->data() + 32;
  PolyVec a[kK];
  generate_matrix(rho, a);
  Wiped<PolyVec> s, e;
  uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) sample_cbd(sigma, nonce++, (*s)[i]);
  for (int i = 0; i < kK; ++i) sample_cbd(sigma, nonce++, (*e)[i]);
  for (int i = 0; i < kK; ++i) {
    ntt((*s)[i]);
    ntt((*e)[i]);
  }
  // t̂ = Â·ŝ + ê stays in the NTT domain for encoding, as does ŝ in dk.
  for (int i = 0; i < kK; ++i) {
    Poly t{};
    for (int j = 0; j < kK; ++j) mul_acc(t, a[i][j], (*s)[j]);
    for (int c = 0; c < kN; ++c) t[c] = add(t[c], (*e)[i][c]);
    byte_encode(t, 12, ek + i * kPolyBytes);
    byte_encode((*s)[i], 12, dk + i * kPolyBytes);
  }
  std::memcpy(ek + kK * kPolyBytes, rho, 32);
  // dk layout after ŝ: the whole ek, then H(ek), then z.
  std::memcpy(dk + kK * kPolyBytes, ek, kEncapsulationKeySize);
  hash_h(ek, kEncapsulationKeySize, dk + kK * kPolyBytes + kEncapsulationKeySize);
  std::memcpy(dk + kK * kPolyBytes + kEncapsulationKeySize + 32, z, 32);
}

// Decoding reduces values mod q, so any 12-bit value of q or more re-encodes differently and the
// key is rejected.
bool encapsulation_key_valid(const uint8_t ek[kEncapsulationKeySize]) {
  for (int i = 0; i < kK; ++i) {
    Poly t;
    byte_decode(ek + i * kPolyBytes, 12, t);
    uint8_t again[kPolyBytes];
    byte_encode(t, 12, again);
    if (std::memcmp(again, ek + i * kPolyBytes, kPolyBytes) != 0) return false;
  }
  return true;
}

// Returns false only for a rejected ek; the first half of G(m || H(ek)) is the shared key and the
// second half seeds encryption, so equal m always gives equal output.
bool encapsulate_deterministic(const uint8_t ek[kEncapsulationKeySize], const uint8_t m[32],
                               uint8_t ct[kCiphertextSize], uint8_t shared[kSharedSecretSize]) {
  if (!encapsulation_key_valid(ek)) return false;
  uint8_t h[32];
  hash_h(ek, kEncapsulationKeySize, h);
  Wiped<std::array<uint8_t, 64>> kr;
  hash_g(m, 32, h, 32, kr->data());
  pke_encrypt(ek, m, kr->data() + 32, ct);
  std::memcpy(shared, kr->data(), 32);
  return true;
}

bool decapsulate(const uint8_t dk[kDecapsulationKeySize], const uint8_t ct[kCiphertextSize],
                 uint8_t shared[kSharedSecretSize]) {
  const uint8_t* dk_pke = dk;
  const uint8_t* ek = dk + kK * kPolyBytes;
  const uint8_t* h = ek + kEncapsulationKeySize;
  const uint8_t* z = h + 32;
  uint8_t check[32];
  hash_h(ek, kEncapsulationKeySize, check);
  // The only false return: dk's stored H(ek) must match; every ciphertext of the right size yields
  // a secret.
  if (CRYPTO_memcmp(check, h, 32) != 0) return false;

  Wiped<std::array<uint8_t, 32>> m;
  pke_decrypt(dk_pke, ct, m->data());
  Wiped<std::array<uint8_t, 64>> kr;
  hash_g(m->data(), 32, h, 32, kr->data());
  Wiped<std::array<uint8_t, 32>> k_bar;
  // Rejection key SHAKE256(z || ct), returned in place of the real key when re-encryption
  // disagrees.
  digest(fetched("SHAKE-256"), z, 32, ct, kCiphertextSize, k_bar->data(), 32);
  uint8_t ct2[kCiphertextSize];
  pke_encrypt(ek, m->data(), kr->data() + 32, ct2);
  // Implicit rejection without a branch on the secret comparison.
  uint8_t equal = uint8_t(CRYPTO_memcmp(ct, ct2, kCiphertextSize) == 0);
  // equal 1 gives mask 0xFF and selects kr; equal 0 gives mask 0x00 and selects k_bar.
  uint8_t mask = uint8_t(-equal);
  for (int i = 0; i < 32; ++i) shared[i] = uint8_t(((*kr)[i] & mask) | ((*k_bar)[i] & ~mask));
  OPENSSL_cleanse(ct2, sizeof(ct2));
  return true;
}

}  // namespace qc::tls::mlkem768

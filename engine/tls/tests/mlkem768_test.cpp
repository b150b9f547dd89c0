// ML-KEM-768 against an independent implementation (Python's `cryptography`).

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "openssl_peer.h"
#include "tls/mlkem768.h"

namespace qc::tls::testing {
namespace {

using namespace mlkem768;

TEST(MlKem768, RoundTripAndImplicitRejection) {
  uint8_t d[32] = {1}, z[32] = {2}, m[32] = {3};
  uint8_t ek[kEncapsulationKeySize], dk[kDecapsulationKeySize], ct[kCiphertextSize], ss[32], ss2[32], ss3[32];
  keygen_from_seed(d, z, ek, dk);
  ASSERT_TRUE(encapsulate_deterministic(ek, m, ct, ss));
  ASSERT_TRUE(decapsulate(dk, ct, ss2));
  EXPECT_EQ(0, memcmp(ss, ss2, 32));
  ct[5] ^= 1;
  ASSERT_TRUE(decapsulate(dk, ct, ss3));
  EXPECT_NE(0, memcmp(ss, ss3, 32));
  // An encapsulation key with a coefficient >= q is refused.
  ek[0] = 0xFF;
  ek[1] |= 0x0F;
  EXPECT_FALSE(encapsulation_key_valid(ek));
  EXPECT_FALSE(encapsulate_deterministic(ek, m, ct, ss));
  // A decapsulation key whose embedded H(ek) does not match is refused.
  dk[kDecapsulationKeySize - 40] ^= 1;
  EXPECT_FALSE(decapsulate(dk, ct, ss));
}

TEST(MlKem768, AgreesWithPythonCryptography) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  std::string script = std::string(src ? src : "../../..") + "/engine/tls/tests/mlkem_oracle.py";
  std::string in = ::testing::TempDir() + "mlkem_in.txt", out = ::testing::TempDir() + "mlkem_out.txt";
  constexpr int kCases = 40;
  struct Case {
    Bytes seed, dk;
  };
  std::vector<Case> cases;
  {
    std::ofstream f(in);
    for (int i = 0; i < kCases; ++i) {
      Case c{Bytes(64), Bytes(kDecapsulationKeySize)};
      RAND_bytes(c.seed.data(), 64);
      uint8_t ek[kEncapsulationKeySize], ct[kCiphertextSize], ss[32], m[32];
      RAND_bytes(m, 32);
      keygen_from_seed(c.seed.data(), c.seed.data() + 32, ek, c.dk.data());
      ASSERT_TRUE(encapsulate_deterministic(ek, m, ct, ss));
      Bytes bad(ct, ct + kCiphertextSize);
      bad[i % kCiphertextSize] ^= 0x40;
      f << to_hex(c.seed) << ' ' << to_hex({ek, sizeof(ek)}) << ' ' << to_hex({ct, sizeof(ct)}) << ' '
        << to_hex({ss, 32}) << ' ' << to_hex(bad) << '\n';
      cases.push_back(std::move(c));
    }
  }
  int rc = std::system(("python3 '" + script + "' '" + in + "' '" + out + "'").c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "python3 cryptography without ML-KEM";
  ASSERT_EQ(rc, 0) << "oracle script failed";
  std::ifstream f(out);
  std::string line;
  int i = 0;
  for (; std::getline(f, line) && i < kCases; ++i) {
    std::istringstream s(line);
    std::string status, ct_hex, ss_hex, reject_hex;
    s >> status >> ct_hex >> ss_hex >> reject_hex;
    EXPECT_EQ(status, "ok") << "case " << i;
    Bytes ct = from_hex(ct_hex);
    uint8_t ss[32];
    ASSERT_TRUE(decapsulate(cases[i].dk.data(), ct.data(), ss));
    EXPECT_EQ(to_hex({ss, 32}), ss_hex) << "case " << i;
  }
  EXPECT_EQ(i, kCases);
}

TEST(MlKem768, ImplicitRejectionMatchesPython) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  std::string script = std::string(src ? src : "../../..") + "/engine/tls/tests/mlkem_oracle.py";
  std::string in = ::testing::TempDir() + "mlkem_rej_in.txt", out = ::testing::TempDir() + "mlkem_rej_out.txt";
  Bytes seed(64), dk(kDecapsulationKeySize), bad;
  RAND_bytes(seed.data(), 64);
  uint8_t ek[kEncapsulationKeySize], ct[kCiphertextSize], ss[32], m[32] = {9};
  keygen_from_seed(seed.data(), seed.data() + 32, ek, dk.data());
  ASSERT_TRUE(encapsulate_deterministic(ek, m, ct, ss));
  bad.assign(ct, ct + kCiphertextSize);
  bad[100] ^= 0x01;
  {
    std::ofstream f(in);
    f << to_hex(seed) << ' ' << to_hex({ek, sizeof(ek)}) << ' ' << to_hex({ct, sizeof(ct)}) << ' ' << to_hex({ss, 32})
      << ' ' << to_hex(bad) << '\n';
  }
  int rc = std::system(("python3 '" + script + "' '" + in + "' '" + out + "'").c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "python3 cryptography without ML-KEM";
  ASSERT_EQ(rc, 0);
  std::ifstream f(out);
  std::string status, c, s, reject;
  f >> status >> c >> s >> reject;
  uint8_t ours[32];
  ASSERT_TRUE(decapsulate(dk.data(), bad.data(), ours));
  EXPECT_EQ(to_hex({ours, 32}), reject);
}

}  // namespace
}  // namespace qc::tls::testing

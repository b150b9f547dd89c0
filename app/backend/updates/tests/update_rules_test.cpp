// Version texts, availability and forcing from a manifest, the package
// signature and the refusals of unsafe archive entries.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <random>

#include "app/backend/updates/package_checks.h"
#include "app/backend/updates/update_install.h"
#include "app/backend/updates/version.h"
#include "update_fixture.h"

namespace qv::app::updates {
namespace {

using nlohmann::json;
using testing::ZipEntry;

// Hosts a full https URL may name. The cases show a subdomain of either one passing in any letter
// case, while a host that only ends in the same letters ("xquorvelin.com") is refused.
const std::array<std::string, 2> kDomains = {"quorvelin.com", "dl.example.net"};
// Sixty-four hex digits, the length of a SHA-256 digest in hex; cases drop one digit or swap in a
// non-hex one to test each rule.
const std::string kSha = std::string(64, 'a');

TEST(VersionParts, NormalisesTheWayTheManifestIsRead) {
  struct Case {
    const char *text;
    std::vector<std::uint64_t> parts;
  } cases[] = {
      {"v1.0.106", {1, 0, 106}},     {"1.0.106 (206)", {1, 0, 106}}, {"1.2.0.0", {1, 2}},
      {"beta", {}},                  {"", {}},                       {" Vv2.x.3 ", {2, 0, 3}},
      {"1..2", {1, 0, 2}},           {"18446744073709551615.1", {18446744073709551615ull, 1}},
      {"18446744073709551616.1", {0, 1}}, {"0.0.0", {}},             {"\u00a01.5\u3000", {1, 5}},
  };
  for (const auto &c : cases) EXPECT_EQ(normalized_version_parts(c.text), c.parts) << c.text;

  // compare_versions orders the normalised parts as numbers: trailing zeros make no difference, 99
  // sorts below 106 though "9" > "1" as text, and two texts with no usable number are equal.
  EXPECT_EQ(compare_versions("1.0.106", "1.0.106.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("1.0.106.1", "1.0.106"), std::strong_ordering::greater);
  EXPECT_EQ(compare_versions("1.0.99", "1.0.106"), std::strong_ordering::less);
  EXPECT_EQ(compare_versions("beta", "0"), std::strong_ordering::equal);
}

// Against a running 1.0.106, a manifest offers an update only if it is a JSON object whose
// "version" is text and newer, whose "sha256" is 64 hex digits (blanks around them allowed), and
// whose "url" names a lowercase .dmg or .zip under /mac/. The url is either root-relative with no
// query, or https on an allowed host, where a query may follow.
TEST(UpdateAvailability, FollowsVersionDigestAndUrlRules) {
  struct Case {
    const char *name;
    json manifest;
    bool available;
  } cases[] = {
      {"newer, root-relative dmg", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "/mac/HalvoMac.dmg"}}, true},
      {"same version", {{"version", "1.0.106"}, {"sha256", kSha}, {"url", "/mac/HalvoMac.dmg"}}, false},
      {"v prefix same", {{"version", "v1.0.106"}, {"sha256", kSha}, {"url", "/mac/HalvoMac.dmg"}}, false},
      {"trailing zero same", {{"version", "1.0.106.0"}, {"sha256", kSha}, {"url", "/mac/HalvoMac.dmg"}}, false},
      {"http scheme", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "http://quorvelin.com/mac/a.dmg"}}, false},
      {"foreign host", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "https://evil.com/mac/a.dmg"}}, false},
      {"look-alike host", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "https://xquorvelin.com/mac/a.zip"}}, false},
      {"pkg", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "/mac/HalvoMac.pkg"}}, false},
      {"upper DMG", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "/mac/HalvoMac.DMG"}}, false},
      {"other folder", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "/downloads/x.dmg"}}, false},
      {"subdomain with query",
       {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "https://cdn.Quorvelin.com/mac/a.dmg?sig=1"}}, true},
      {"second domain zip", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "https://dl.example.net/mac/a.zip"}}, true},
      {"root-relative with query", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "/mac/a.dmg?x=1"}}, false},
      {"digest in spaces", {{"version", "1.0.107"}, {"sha256", "  " + kSha + " "}, {"url", "/mac/a.zip"}}, true},
      {"63 digits", {{"version", "1.0.107"}, {"sha256", kSha.substr(1)}, {"url", "/mac/a.zip"}}, false},
      {"non-hex digit", {{"version", "1.0.107"}, {"sha256", "g" + kSha.substr(1)}, {"url", "/mac/a.zip"}}, false},
      {"version not text", {{"version", 107}, {"sha256", kSha}, {"url", "/mac/a.zip"}}, false},
      {"url missing", {{"version", "1.0.107"}, {"sha256", kSha}}, false},
      {"path too short", {{"version", "1.0.107"}, {"sha256", kSha}, {"url", "/mac"}}, false},
      {"not an object", json::array({1, 2}), false},
  };
  // Each case names itself in the failure message, so a broken rule points at its case.
  for (const auto &c : cases) EXPECT_EQ(update_available_for_version("1.0.106", c.manifest, kDomains), c.available) << c.name;
}

// Forcing needs availability first: forceUpdate counts only as boolean true, and a minimumVersion
// above the running one forces even with forceUpdate false; a minimum equal to the running
// version, or blank, does not.
TEST(UpdateAvailability, ForcedOnlyWhenAvailable) {
  // A valid digest and url, so only each case's version decides availability.
  json base = {{"sha256", kSha}, {"url", "/mac/HalvoMac.zip"}};
  struct Case {
    const char *name;
    json extra;
    bool forced;
  } cases[] = {
      {"flag true, unavailable", {{"version", "1.0.106"}, {"forceUpdate", true}}, false},
      {"flag true", {{"version", "1.0.107"}, {"forceUpdate", true}}, true},
      {"flag as text", {{"version", "1.0.107"}, {"forceUpdate", "true"}}, false},
      {"minimum above running", {{"version", "1.0.108"}, {"minimumVersion", "1.0.107"}, {"forceUpdate", false}}, true},
      {"minimum equal", {{"version", "1.0.108"}, {"minimumVersion", "1.0.106"}}, false},
      {"blank minimum", {{"version", "1.0.108"}, {"minimumVersion", "   "}}, false},
  };
  for (const auto &c : cases) {
    // A fresh copy per case; update() adds or overwrites the case's keys, so no case sees
    // another's.
    json manifest = base;
    manifest.update(c.extra);
    EXPECT_EQ(force_update_required("1.0.106", manifest, kDomains), c.forced) << c.name;
  }
}

// signature_valid takes the package bytes, the raw signature and the public key as hex; a change
// to any one of the three refuses it.
TEST(PackageSignature, OnlyThePinnedKeyOverTheseBytes) {
  testing::Ed25519Key key, other;
  const std::string package = testing::make_zip(testing::bundle_entries("Quorvelin.app", "id", "1"));
  const std::string signature = key.sign(package);
  EXPECT_TRUE(signature_valid(package, signature, key.public_hex()));
  EXPECT_FALSE(signature_valid(package, other.sign(package), key.public_hex()));
  EXPECT_FALSE(signature_valid(package + "x", signature, key.public_hex()));
  // A 63-byte signature, one short of Ed25519's 64.
  EXPECT_FALSE(signature_valid(package, signature.substr(0, 63), key.public_hex()));
  // Two hex digits fewer: a key one byte short.
  EXPECT_FALSE(signature_valid(package, signature, key.public_hex().substr(2)));
  // The right length in characters, but not hex.
  EXPECT_FALSE(signature_valid(package, signature, std::string(64, 'z')));
  // signature_url puts ".sig" at the end of the path, ahead of any query.
  EXPECT_EQ(signature_url("https://a.com/mac/x.zip"), "https://a.com/mac/x.zip.sig");
  EXPECT_EQ(signature_url("https://a.com/mac/x.zip?t=1"), "https://a.com/mac/x.zip.sig?t=1");
}

// Turns each pair of hex digits into one byte; with an odd count the last digit is left out, as
// the loop stops when no full pair remains.
std::string from_hex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// OpenSSL's one-shot verification, the reference the streaming check is held to.
bool openssl_verifies(const std::string &message, const std::string &signature, const std::string &public_hex) {
  // A raw Ed25519 public key is 32 bytes; for other lengths the key is null and the result below
  // is false.
  const std::string raw = from_hex(public_hex);
  EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the digest type is null and the whole message goes
  // through the one-shot EVP_DigestVerify; ok is true only when both calls return 1.
  const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The check fed `message` in pieces whose sizes `generator` picks.
bool streamed_check(const std::string &message, const std::string &signature, const std::string &public_hex,
                    std::mt19937 &generator) {
  // The check is built from signature and key first, fed through add, and asked for its verdict
  // only at the end.
  SignatureCheck check(signature, public_hex);
  for (size_t at = 0; at < message.size();) {
    // Pieces of 0 to 299 bytes; an empty piece leaves at unmoved and the loop draws again, so add
    // also sees zero-length input. A 700-byte message might go as 120, 0, 299, 281. For an empty
    // message add is never called.
    const size_t piece = std::min<size_t>(message.size() - at, generator() % 300);
    check.add(std::string_view(message).substr(at, piece));
    at += piece;
  }
  return check.valid();
}

// The package passes by piece by piece; the verdict is RFC 8032's and OpenSSL's:
// the RFC's vectors pass, and for random keys and messages every flipped bit
// of signature or message, and a scalar that is not reduced (S + L), is
// refused by both.
TEST(PackageSignature, CheckedAsItStreamsWithOpenSSLsVerdict) {
  // A fixed seed, so split points, random messages and any failure repeat from run to run.
  std::mt19937 generator(2024);
  const struct {
    const char *key, *message, *signature;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Messages and signatures go in as bytes, the key as hex, the form signature_valid also takes.
  for (const auto &v : vectors) {
    EXPECT_TRUE(streamed_check(from_hex(v.message), from_hex(v.signature), v.key, generator)) << v.key;
  }

  // The group order L, little-endian.
  const std::string order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Four random keys, each with a message of 1 to 5000 random bytes.
  for (int round = 0; round < 4; ++round) {
    testing::Ed25519Key key;
    std::string message(1 + generator() % 5000, '\0');
    for (char &c : message) c = static_cast<char>(generator());
    const std::string signature = key.sign(message);
    // OpenSSL must accept the untouched signature, or the comparisons below would test nothing.
    ASSERT_TRUE(openssl_verifies(message, signature, key.public_hex()));
    EXPECT_TRUE(streamed_check(message, signature, key.public_hex(), generator)) << "round " << round;
    // All 512 bits of the 64-byte signature; each verdict is compared with OpenSSL's rather than
    // taken to be false.
    for (size_t bit = 0; bit < 512; ++bit) {
      std::string flipped = signature;
      // Bit 13, for example, flips mask 0x20 in byte 1.
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_EQ(streamed_check(message, flipped, key.public_hex(), generator),
                openssl_verifies(message, flipped, key.public_hex()))
          << "round " << round << ", signature bit " << bit;
    }
    // Up to 256 flips, fewer for short messages: a 10-byte message gets 80. Each flip copies the
    // message afresh and hits one random byte, so every flipped message differs from the signed
    // one in exactly one bit.
    for (size_t bit = 0; bit < std::min<size_t>(message.size() * 8, 256); ++bit) {
      std::string flipped = message;
      const size_t at = (generator() % message.size());
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << (bit % 8)));
      // A one-bit change to the message must be refused outright.
      EXPECT_FALSE(streamed_check(flipped, signature, key.public_hex(), generator)) << "message byte " << at;
    }
    // S + L: the same point, an unreduced scalar.
    std::string unreduced = signature;
    // Adds L to S, bytes 32 to 63 of the signature, byte by byte with carry; a carry past the last
    // byte is dropped. A byte sum such as 0x1f0 stores 0xf0 and carries 1 into the next byte.
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      const unsigned sum = static_cast<unsigned char>(unreduced[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
      unreduced[32 + i] = static_cast<char>(sum & 0xff);
      carry = sum >> 8;
    }
    // Both refuse the unreduced scalar, so here too the streamed check agrees with OpenSSL.
    EXPECT_FALSE(streamed_check(message, unreduced, key.public_hex(), generator));
    EXPECT_FALSE(openssl_verifies(message, unreduced, key.public_hex()));
    // A truncated signature is refused whatever the key and message.
    EXPECT_FALSE(streamed_check(message, signature.substr(0, 63), key.public_hex(), generator));
  }

  // A key of small order (the neutral element) signs every message with R = the
  // neutral element and S = 0 in OpenSSL's eyes; no signing key is such a point,
  // and the check refuses it.
  const std::string neutral = "0100000000000000000000000000000000000000000000000000000000000000";
  // The same 32 bytes serve as the key and as R, followed by 32 zero bytes as S.
  const std::string forged = from_hex(neutral) + std::string(32, '\0');
  EXPECT_FALSE(streamed_check("any package", forged, neutral, generator));
}

// Gives each test a fresh folder under /tmp with an empty "into" to unpack in, and removes it all
// afterwards; escapes are looked for beside "into".
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-unpack-XXXXXX";
    // mkdtemp fills in the X's of tmpl itself and returns null on failure, which stops the test
    // before dir_ is set.
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "into");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Each case adds one hostile entry to an otherwise valid bundle; the whole unpack must fail, and
// nothing may land outside "into" or as the link.
TEST_F(UnpackTest, HostileEntriesFailTheWholeArchive) {
  struct Case {
    const char *name;
    ZipEntry entry;
  } cases[] = {
      {"parent segment", {"Quorvelin.app/../../escape.txt", "x", 0644, ZipEntry::kFile, ""}},
      {"leading parent", {"../escape.txt", "x", 0644, ZipEntry::kFile, ""}},
      {"absolute path", {"/tmp/qv-unpack-absolute.txt", "x", 0644, ZipEntry::kFile, ""}},
      {"symlink to /etc", {"Quorvelin.app/etc", "", 0777, ZipEntry::kSymlink, "/etc"}},
      {"relative symlink", {"Quorvelin.app/up", "", 0777, ZipEntry::kSymlink, "../.."}},
  };
  for (const auto &c : cases) {
    auto entries = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
    entries.push_back(c.entry);
    // A fresh target per case, so a leftover from one case cannot satisfy or spoil the next.
    std::filesystem::remove_all(dir_ / "into");
    std::filesystem::create_directories(dir_ / "into");
    auto error = unpack_zip(testing::make_zip(entries), dir_ / "into");
    EXPECT_TRUE(error.has_value()) << c.name;
    // Quorvelin.app/../../ from "into" reaches dir_ itself, where a traversal would have left
    // escape.txt.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.txt")) << c.name;
    EXPECT_FALSE(std::filesystem::exists("/tmp/qv-unpack-absolute.txt")) << c.name;
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "into/Quorvelin.app/etc")) << c.name;
  }
}

TEST_F(UnpackTest, BundleIsUnpackedWithoutSetIdBitsAndVerified) {
  auto entries = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
  // A helper with both set-user-id and set-group-id bits on (06755).
  entries.push_back({"Quorvelin.app/bin/helper", "#!/bin/sh\n", 06755, ZipEntry::kFile, ""});
  ASSERT_EQ(unpack_zip(testing::make_zip(entries), dir_ / "into"), std::nullopt);
  struct stat st;
  // lstat examines the entry itself, not what a link would point to.
  ASSERT_EQ(lstat((dir_ / "into/Quorvelin.app/bin/helper").c_str(), &st), 0);
  // Both set-id bits must be gone after unpacking.
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  auto bundle = find_app_bundle(dir_ / "into");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(verify_update_bundle(*bundle, "1.0.107"), std::nullopt);
  // The version must match the manifest text exactly; a trailing blank is a mismatch, reported
  // with both texts.
  EXPECT_EQ(verify_update_bundle(*bundle, "1.0.107 "),
            "更新包版本与清单不匹配（清单 1.0.107 ，安装包 1.0.107）");
  // The per-user script swaps with the package's own tool: a bundle without it cannot install.
  std::filesystem::remove(*bundle / "libexec/quorvelin-tree-swap");
  // Without the swap tool the bundle counts as not found, the same refusal as a missing bundle.
  EXPECT_EQ(verify_update_bundle(*bundle, "1.0.107"), "更新包内未找到 Quorvelin.app");
  // A folder that does not exist yields no bundle rather than an error.
  EXPECT_EQ(find_app_bundle(dir_ / "missing"), std::nullopt);
}

TEST_F(UnpackTest, WhatIsWrittenStaysWithinTheBounds) {
  // 1 MiB in total and 16 entries.
  const UnpackLimits limits{.max_total_bytes = 1u << 20, .max_entries = 16};
  auto many = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
  // Sixteen entries on top of the bundle's own, beyond the entry bound.
  for (int i = 0; i < 16; ++i) many.push_back({"Quorvelin.app/f" + std::to_string(i), "x", 0644, ZipEntry::kFile, ""});
  auto large = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
  // Two files of 600 KiB (614400 bytes) each: 1228800 bytes in total, over 1048576, though each
  // alone fits.
  large.push_back({"Quorvelin.app/a", std::string(600u << 10, 'a'), 0644, ZipEntry::kFile, ""});
  large.push_back({"Quorvelin.app/b", std::string(600u << 10, 'b'), 0644, ZipEntry::kFile, ""});
  struct Case {
    const char *name;
    std::string package;
    std::string expected;
  } cases[] = {
      {"more entries than allowed", testing::make_zip(many), "更新包内的文件过多"},
      {"more bytes than allowed in total", testing::make_zip(large), "更新包解开后过大"},
      {"one entry over the bound", testing::make_bomb(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1"),
                                                      (1u << 20) + 1),
       "更新包解开后过大"},
  };
  for (const auto &c : cases) {
    std::filesystem::remove_all(dir_ / "into");
    std::filesystem::create_directories(dir_ / "into");
    // The refusal text names which bound was crossed.
    EXPECT_EQ(unpack_zip(c.package, dir_ / "into", limits), c.expected) << c.name;
    // What a refused unpack left behind is summed: it may stop partway, but what remains never
    // exceeds the total bound.
    std::uintmax_t written = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir_ / "into")) {
      if (e.is_regular_file()) written += e.file_size();
    }
    EXPECT_LE(written, limits.max_total_bytes) << c.name;
  }
  // Just within both bounds.
  std::filesystem::remove_all(dir_ / "into");
  std::filesystem::create_directories(dir_ / "into");
  // Cut to exactly 16 entries, keeping the first: at the bound, which passes.
  many.resize(limits.max_entries);
  EXPECT_EQ(unpack_zip(testing::make_zip(many), dir_ / "into", limits), std::nullopt);
}

TEST_F(UnpackTest, InstalledLayoutNeedsItsExecutablesAndEngine) {
  // The installed layout carries more parts than the default one.
  auto entries = testing::installed_bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
  ASSERT_EQ(unpack_zip(testing::make_zip(entries), dir_ / "into"), std::nullopt);
  const auto bundle = dir_ / "into/Quorvelin.app";
  EXPECT_EQ(verify_update_bundle(bundle, "1.0.107", BundleLayout::kInstalled), std::nullopt);
  // bundle_version reads the version from the unpacked bundle itself.
  EXPECT_EQ(bundle_version(bundle), "1.0.107");
  // The per-user layout's executable is not there.
  EXPECT_EQ(verify_update_bundle(bundle, "1.0.107"), "更新包内未找到 Quorvelin.app");
  // Each part removed alone must refuse the bundle; it is put back with mode 0755 before the next,
  // so one missing part is the only fault each time.
  for (const char *part : {"quorvelin", "libexec/libquorcore.so.1", "libexec/quorvelin-helper",
                           "libexec/quorvelin-update-install", "systemd/quorvelin-helper.socket"}) {
    const auto path = bundle / part;
    const auto saved = testing::read_file(path);
    std::filesystem::remove(path);
    EXPECT_EQ(verify_update_bundle(bundle, "1.0.107", BundleLayout::kInstalled), "更新包内未找到 Quorvelin.app") << part;
    testing::write_file(path, saved, 0755);
  }
  ::chmod((bundle / "quorvelin").c_str(), 0644);
  EXPECT_EQ(verify_update_bundle(bundle, "1.0.107", BundleLayout::kInstalled), "更新包内未找到 Quorvelin.app");
}

// The root installer unpacks its own copy from the file as it reads it: the
// same entries come out, and the same refusals, as from memory.
TEST_F(UnpackTest, FromAFileAsFromMemory) {
  // Both paths get the same bounds; the bomb crosses the total.
  const UnpackLimits limits{.max_total_bytes = 1u << 20, .max_entries = 64};
  auto traversal = testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107");
  traversal.push_back({"Quorvelin.app/../../escape.txt", "x", 0644, ZipEntry::kFile, ""});
  const struct {
    const char *name;
    std::string package;
  } cases[] = {
      {"an installed bundle",
       testing::make_zip(testing::installed_bundle_entries("Quorvelin.app", kBundleIdentifier, "1.0.107"))},
      {"a path out of the tree", testing::make_zip(traversal)},
      {"a bomb", testing::make_bomb(testing::bundle_entries("Quorvelin.app", kBundleIdentifier, "1"), (1u << 20) + 1)},
      {"not an archive", "this is not an archive"},
  };
  for (const auto &c : cases) {
    std::filesystem::remove_all(dir_ / "into");
    std::filesystem::create_directories(dir_ / "into");
    // The in-memory result and the tree it left are the reference, for success and refusal alike;
    // folders and links record as empty text.
    const auto from_memory = unpack_zip(c.package, dir_ / "into", limits);
    std::map<std::string, std::string> memory_tree;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir_ / "into")) {
      memory_tree[e.path().string()] = e.is_regular_file() ? testing::read_file(e.path()) : "";
    }
    std::filesystem::remove_all(dir_ / "into");
    std::filesystem::create_directories(dir_ / "into");
    // The package goes to a file so unpack_zip can read it through a descriptor.
    testing::write_file(dir_ / "package.zip", c.package, 0600);
    const int fd = ::open((dir_ / "package.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The same result from the file: success, or the same refusal text.
    EXPECT_EQ(unpack_zip(fd, dir_ / "into", limits), from_memory) << c.name;
    // F_GETFD fails on a closed descriptor, so this shows unpack_zip left it open for the caller
    // to close.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << c.name << ": the descriptor is still the caller's";
    ::close(fd);
    std::map<std::string, std::string> file_tree;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir_ / "into")) {
      file_tree[e.path().string()] = e.is_regular_file() ? testing::read_file(e.path()) : "";
    }
    // Even a refusal must leave the same partial tree as from memory.
    EXPECT_EQ(file_tree, memory_tree) << c.name;
  }
}

TEST_F(UnpackTest, NotAZipIsRefused) {
  // Plain text is no archive; any error text will do.
  EXPECT_TRUE(unpack_zip("this is not an archive", dir_ / "into").has_value());
  // A damaged header for which libarchive sets no error text.
  const auto damaged = unpack_zip(testing::read_file(QV_UPDATE_FIXTURES "/header-without-error-text.zip"), dir_ / "into");
  ASSERT_TRUE(damaged.has_value());
  // rfind with position 0 tests that the error starts with the read-failure prefix.
  EXPECT_EQ(damaged->rfind("无法读取更新包：", 0), 0u) << *damaged;
  // Text after the prefix is required, since libarchive gives none for this header.
  EXPECT_GT(damaged->size(), std::string("无法读取更新包：").size()) << "the failure says something";
  // A valid archive cut to its first 60 bytes is refused.
  EXPECT_TRUE(unpack_zip(testing::make_zip(testing::bundle_entries("Q.app", "x", "1")).substr(0, 60), dir_ / "into")
                  .has_value());
}

}  // namespace
}  // namespace qv::app::updates

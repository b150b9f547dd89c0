/*
 * Tests reading rule packages from disk: path and file-type rules, size limits, resolver choice,
 * refusals passed on from the reader or router, and RulePackageIdentity, which reads a file
 * without verifying it. Each test gets its own temporary directory, filled through write or
 * fixture_copy and removed in TearDown.
 */
#include "rulepack/package_loading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rulepack/tests/test_files.h"

namespace qc::rulepack {
namespace {

namespace fs = std::filesystem;

class PackageLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and separate tests out of each other's
    // directories.
    dir = fs::temp_directory_path() / ("qv-rulepack-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path path = dir / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the path
    // is returned and opened by the loader.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string fixture_copy(const std::string& name) { return write(name + ".qvr", test::fixture(name)); }

  fs::path dir;
};

TEST_F(PackageLoading, LoadsAValidPackage) {
  const auto bytes = test::fixture("router");
  const std::string path = write("router.qvr", bytes);
  auto loaded = load_rule_package(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size, bytes.size());
  // The digest is the file's last 32 bytes.
  EXPECT_TRUE(std::equal(loaded->digest.begin(), loaded->digest.end(), bytes.end() - 32));
  ASSERT_EQ(loaded->resolvers.size(), 1u);
  EXPECT_EQ(loaded->resolvers[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(loaded->resolvers[0].port(), 53);
  EXPECT_TRUE(validate_rule_package(path));
  // The identity is read again from the same file, so its digest and size must equal what the full
  // load reported.
  auto identity = RulePackageIdentity::read(path);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->digest, loaded->digest);
  EXPECT_EQ(identity->size, loaded->size);
}

TEST_F(PackageLoading, PathRules) {
  const std::string path = fixture_copy("router");
  // With dir as the working directory, "router.qvr" names a real file, so its refusal comes only
  // from the path being relative.
  fs::current_path(dir);
  EXPECT_FALSE(validate_rule_package("router.qvr")) << "relative path";
  EXPECT_TRUE(validate_rule_package(path));
  std::string long_path = "/" + std::string(4096, 'a');
  EXPECT_FALSE(validate_rule_package(long_path));
  const std::string with_nul = path + std::string("\0.x", 3);  // the bytes before NUL name the real file
  EXPECT_FALSE(validate_rule_package(with_nul)) << "NUL in path";
  EXPECT_FALSE(validate_rule_package(""));
  EXPECT_FALSE(validate_rule_package(dir.string())) << "directory";
  EXPECT_FALSE(validate_rule_package((dir / "missing.qvr").string()));
  // The package is opened without following a final symbolic link.
  fs::create_symlink(path, dir / "link.qvr");
  EXPECT_FALSE(validate_rule_package((dir / "link.qvr").string()));
  EXPECT_FALSE(RulePackageIdentity::read((dir / "link.qvr").string()));
  // A FIFO is refused without blocking.
  ASSERT_EQ(::mkfifo((dir / "fifo.qvr").c_str(), 0600), 0);
  EXPECT_FALSE(validate_rule_package((dir / "fifo.qvr").string()));
}

TEST_F(PackageLoading, SizeRules) {
  // 39 bytes is one under kMinFileBytes; the 40 zero bytes below pass RulePackageIdentity::read,
  // which checks the size but not the contents.
  EXPECT_FALSE(validate_rule_package(write("39.qvr", std::vector<std::uint8_t>(39))));
  EXPECT_FALSE(RulePackageIdentity::read(write("39b.qvr", std::vector<std::uint8_t>(39))));
  EXPECT_TRUE(RulePackageIdentity::read(write("40.qvr", std::vector<std::uint8_t>(40))));
  const std::string huge = write("huge.qvr", {});
  // resize_file extends the file without the test writing 32 MiB of data.
  fs::resize_file(huge, RulePack::kMaxFileBytes + 1);
  EXPECT_FALSE(validate_rule_package(huge));
  EXPECT_FALSE(RulePackageIdentity::read(huge));
  fs::resize_file(huge, RulePack::kMaxFileBytes);
  EXPECT_TRUE(RulePackageIdentity::read(huge)) << "exactly 32 MiB passes the size check";
}

TEST_F(PackageLoading, ResolverChoice) {
  // A pack whose servers are all encrypted is refused; the expected list for the mixed pack fixes
  // both which resolvers are kept and their order.
  EXPECT_FALSE(validate_rule_package(fixture_copy("servers-encrypted-only")));
  auto loaded = load_rule_package(fixture_copy("servers-mixed"));
  ASSERT_TRUE(loaded);
  std::vector<std::string> got;
  for (const auto& r : loaded->resolvers) got.push_back(r.address().to_string() + "#" + std::to_string(r.port()));
  EXPECT_EQ(got, (std::vector<std::string>{"1.1.1.1#53", "::1#53", "8.8.8.8#53", "8.8.4.4#53"}));
}

TEST_F(PackageLoading, RefusesPacksTheReaderOrRouterRefuses) {
  EXPECT_FALSE(validate_rule_package(fixture_copy("wrong-trailer")));
  EXPECT_FALSE(validate_rule_package(fixture_copy("unknown-rule-set-in-routing")));
  auto refused = load_rule_package(fixture_copy("metadata-extra-top-key"));
  ASSERT_FALSE(refused);
  // The loader's error has its own message, here the runtime configuration text rather than a
  // RulePackError sentence.
  EXPECT_EQ(message(refused.error()), "QuorCore runtime configuration is invalid");
}

TEST_F(PackageLoading, IdentityDoesNotVerify) {
  const std::string path = fixture_copy("wrong-trailer");
  // The identity takes the trailer as a digest without checking it, so a pack with a wrong trailer
  // still has an identity but fails to load.
  EXPECT_TRUE(RulePackageIdentity::read(path));
  EXPECT_FALSE(load_rule_package(path));
  // Same trailing 32 bytes, different sizes: different identities.
  std::vector<std::uint8_t> a(100, 7), b(120, 7);
  auto ia = RulePackageIdentity::read(write("a.qvr", a));
  auto ib = RulePackageIdentity::read(write("b.qvr", b));
  ASSERT_TRUE(ia && ib);
  EXPECT_EQ(ia->digest, ib->digest);
  // Identity equality compares the size as well as the digest.
  EXPECT_FALSE(*ia == *ib);
}

}  // namespace
}  // namespace qc::rulepack

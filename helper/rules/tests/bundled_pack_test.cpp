#include "helper/rules/bundled_pack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "helper/rules/rule_store.h"
#include "quorcore.h"
#include QV_BUNDLED_DIGEST_HEADER

namespace qv::helper::rules {
namespace {

TEST(EmbeddedRulePack, SectionHoldsTheBuiltPackAndTheEngineAcceptsIt) {
  std::size_t size = 12345;
  const std::uint8_t* bytes = qv_bundled_rules(&size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_GE(size, kMinPackBytes);
  EXPECT_LE(size, kMaxPackBytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 8), std::string("QVRULE1\0", 8));
  EXPECT_EQ(sha256_hex({bytes, size}), QV_BUNDLED_RULES_SHA256);
  EXPECT_EQ(qv_bundled_rules(nullptr), bytes);

  // The engine's own reader validates the pack as it would load it.
  const auto path = std::filesystem::temp_directory_path() / ("qv-bundled-" + std::to_string(::getpid()) + ".qvr");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  }
  EXPECT_TRUE(qc_rule_package_validate(path.c_str()));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qv::helper::rules

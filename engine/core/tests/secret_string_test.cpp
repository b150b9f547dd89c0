#include "core/secret_string.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace qc::core {
namespace {

TEST(SecretString, ShowsOnlyRedactedInDiagnostics) {
  for (std::string text : {std::string(), std::string("hunter2"), std::string(500, 'x')}) {
    SecretString secret(text);
    std::ostringstream out;
    out << secret;
    EXPECT_EQ(out.str(), "[REDACTED]");
    EXPECT_EQ(secret.debug_string(), "[REDACTED]");
    EXPECT_EQ(secret.expose(), text);
    EXPECT_EQ(::testing::PrintToString(secret), "[REDACTED]");
  }
}

TEST(SecretString, TakingOwnershipWipesTheSource) {
  std::string source = "short-pass";
  SecretString secret(std::move(source));
  EXPECT_EQ(secret.expose(), "short-pass");
  EXPECT_TRUE(source.empty());
}

TEST(SecretString, CopyMoveAndCompare) {
  SecretString a(std::string_view("alpha-secret-longer-than-inline-buffer"));
  SecretString b = a;
  EXPECT_TRUE(a == b);
  SecretString c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.expose(), a.expose());
  SecretString d(std::string_view("beta"));
  EXPECT_FALSE(c == d);
  d = std::move(c);
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(d == a);
  SecretString e(std::string_view("alpha-secret-longer-than-inline-bufferX"));
  EXPECT_FALSE(e == a);
}

}  // namespace
}  // namespace qc::core

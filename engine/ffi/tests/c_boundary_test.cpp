/*
 * Unit tests for the C-boundary helpers: strict UTF-8 checking, inclusive length bounds and NULL
 * handling in checked_input, copying with refusal of embedded NUL bytes, and the exact compact
 * error document.
 */
#include "ffi/c_boundary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qc::ffi {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformed) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Each malformed case breaks a distinct UTF-8 rule: overlong forms, surrogates, code points
  // above U+10FFFF, lone continuation bytes and truncated sequences.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},                 // é
      {"\xe4\xb8\xad\xe6\x96\x87", true},          // 中文
      {"\xf0\x9f\x98\x80", true},                  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},                  // U+10FFFF
      {"\xc0\xaf", false},                         // overlong '/'
      {"\xe0\x80\xaf", false},                     // overlong
      {"\xed\xa0\x80", false},                     // surrogate
      {"\xf4\x90\x80\x80", false},                 // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                             // lone continuation
      {"\xc3", false},                             // truncated
      {"\xe4\xb8", false},
      {"ok\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << testing::PrintToString(c.text);
}

TEST(CheckedInput, LengthBoundsAreInclusive) {
  // 16384 is the options limit; one byte more must be refused.
  std::string at_limit(16384, 'a');
  std::string over(16385, 'a');
  EXPECT_TRUE(checked_input(at_limit.c_str(), 1, 16384).has_value());
  EXPECT_FALSE(checked_input(over.c_str(), 1, 16384).has_value());
  EXPECT_FALSE(checked_input(nullptr, 0, 10).has_value());
  EXPECT_FALSE(checked_input("", 1, 10).has_value());
  // With min_len 0, "" is accepted, while min_len 1 refuses it.
  EXPECT_TRUE(checked_input("", 0, 10).has_value());
  EXPECT_FALSE(checked_input("\xff", 0, 10).has_value());
}

TEST(OwnedString, CopiesAndRefusesEmbeddedNul) {
  char* copy = to_owned_c_string("{\"ok\":true}");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "{\"ok\":true}");
  std::free(copy);
  // The explicit length of 3 keeps the embedded NUL inside the view.
  EXPECT_EQ(to_owned_c_string(std::string_view("a\0b", 3)), nullptr);
}

TEST(ErrorDocument, IsCompactWithKeysAscending) {
  EXPECT_EQ(error_document("invalid_uri", "endpoint URI is empty or malformed"),
            R"({"error":{"code":"invalid_uri","message":"endpoint URI is empty or malformed"},"ok":false})");
}

}  // namespace
}  // namespace qc::ffi

// The one UTF-8 decoder: every boundary of the well-formed table decoded to
// its code point, and each kind of malformed sequence refused at the byte
// where it starts, alone and inside longer texts.
#include "helper/protocol/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::helper {
namespace {

TEST(Utf8, EveryBoundaryOfTheWellFormedTableDecodes) {
  struct Case {
    std::string bytes;
    char32_t code_point;
  };
  const Case cases[] = {
      {std::string("\0", 1), 0x0},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},  // last before the surrogates
      {"\xEE\x80\x80", 0xE000},  // first after them
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF0\x9F\x98\x80", 0x1F600},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto decoded = decode_utf8(c.bytes, 0);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code_point, c.code_point);
    EXPECT_EQ(decoded->length, c.bytes.size());
    EXPECT_TRUE(is_valid_utf8(c.bytes));
    // The same sequence in the middle of a text, after a sequence of another length.
    const std::string text = "\xC3\xA9" + c.bytes + "z";
    const auto inside = decode_utf8(text, 2);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->code_point, c.code_point);
    EXPECT_TRUE(is_valid_utf8(text));
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("{\"action\":\"ping\"} VPN 服务"));
}

TEST(Utf8, MalformedSequencesAreRefusedWhereTheyStart) {
  const std::string cases[] = {
      "\x80",              // a continuation byte with no lead
      "\xBF",
      "\xC0\xAF",          // overlong '/' (two bytes)
      "\xC1\xBF",          // overlong U+007F
      "\xE0\x80\xAF",      // overlong '/' (three bytes)
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xF0\x80\x80\xAF",  // overlong '/' (four bytes)
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // above U+10FFFF by the lead alone
      "\xF7\xBF\xBF\xBF",
      "\xF8\x88\x80\x80\x80",  // five-byte form
      "\xFC\x84\x80\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xC3",              // cut short after the lead
      "\xE4\xBD",          // cut short in the middle
      "\xF0\x9F\x98",
      "\xC3\x28",          // the second byte is no continuation
      "\xE4\xBD\x41",      // the third byte is no continuation
      "\xF0\x9F\x98\xC3",  // the fourth byte leads a sequence of its own
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(decode_utf8(bad, 0));
    EXPECT_FALSE(is_valid_utf8(bad));
    // After valid text, and with valid text after it: still refused at its own start.
    const std::string text = "ok " + bad + " ok";
    EXPECT_FALSE(decode_utf8(text, 3));
    EXPECT_FALSE(is_valid_utf8(text));
  }
}

}  // namespace
}  // namespace qv::helper

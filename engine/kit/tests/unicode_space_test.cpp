#include "kit/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::kit {
namespace {

// Every White_Space code point, as UTF-8.
const std::string kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

TEST(TrimUnicodeSpace, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  for (const auto& space : kWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(space));
    EXPECT_EQ(trim_unicode_space(space + "a" + space + "b" + space), "a" + space + "b");
    EXPECT_EQ(trim_unicode_space(space + space), "");
  }
  EXPECT_EQ(trim_unicode_space(""), "");
}

// Neighbours of white space that are not white space stay.
TEST(TrimUnicodeSpace, KeepsWhatIsNotWhiteSpace) {
  const std::string kept[] = {
      "\xE2\x80\x8B",  // zero width space
      "\xE2\x81\xA0",  // word joiner
      "\xEF\xBB\xBF",  // byte order mark
      "\xE1\xA0\x8E",  // Mongolian vowel separator
      "\xC2\x84", "\xC2\xA1", "\x1F", "\x08", "\xE2\x80\x8C", "\xE3\x80\x81",
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(trim_unicode_space(" " + c + " "), c);
  }
}

// Bytes that are not well-formed UTF-8 are no white space, whatever code
// point a lax reading would make of them: they stay, and trimming stops at
// them. A reading that took their low bits trimmed each of these.
TEST(TrimUnicodeSpace, MalformedBytesStayAsTheyAre) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"\xC0\xA0x", "\xC0\xA0x"},                // overlong space
      {"x\xC0\xA0", "x\xC0\xA0"},
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},        // overlong space, three bytes
      {"x\xE0\x80\xA0", "x\xE0\x80\xA0"},
      {"\xE0\x82\xA0x", "\xE0\x82\xA0x"},        // overlong no-break space
      {"x\xE0\x82\xA0", "x\xE0\x82\xA0"},
      {"\xE0\x82\x85x", "\xE0\x82\x85x"},        // overlong next line
      {"\xC0\x89x", "\xC0\x89x"},                // overlong tab
      {"\xF0\x80\x80\xA0x", "\xF0\x80\x80\xA0x"},  // overlong space, four bytes
      {"x\xF0\x80\x80\xA0", "x\xF0\x80\x80\xA0"},
      {"\xF0\x83\x80\x80x", "\xF0\x83\x80\x80x"},  // overlong ideographic space
      {" \xC0\xA0 ", "\xC0\xA0"},                 // real spaces around one go
      {"x\xE3\x80", "x\xE3\x80"},                // ideographic space cut short
      {"\xE3\x80x", "\xE3\x80x"},
      {"\x80\xA0x", "\x80\xA0x"},                // stray continuation bytes
      {"x\x80\xA0", "x\x80\xA0"},
      {"\xC2\xA0\x80", "\x80"},                  // a space, then a stray byte
      {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
      {"\xE2\xC2\xA0", "\xE2"},                  // a cut sequence, then a space
      {"\xFF x \xFF", "\xFF x \xFF"},
      {" \xE4\xBD \xE3\x80\x80", "\xE4\xBD"},
      {"\xE3\x80\x80\xED\xA0\x80 ", "\xED\xA0\x80"},  // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace qc::kit

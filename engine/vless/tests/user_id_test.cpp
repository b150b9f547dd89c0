/*
 * Checks which text forms UserId::parse accepts, that every accepted form yields the same 16
 * bytes, and that streaming an id never shows its digits.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "vless/user_id.h"

namespace qc::vless {
namespace {

TEST(UserId, AcceptedForms) {
  auto hyphenated = UserId::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(hyphenated);
  EXPECT_EQ(hyphenated->bytes()[0], 0x00);
  EXPECT_EQ(hyphenated->bytes()[1], 0x11);
  EXPECT_EQ(hyphenated->bytes()[15], 0xFF);
  // Bare 32-digit hex, braces and a lowercase urn:uuid: prefix all equal the hyphenated uppercase
  // form.
  for (const char* text : {"00112233445566778899aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}",
                           "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
    auto other = UserId::parse(text);
    ASSERT_TRUE(other) << text;
    EXPECT_EQ(*other, *hyphenated) << text;
  }
}

TEST(UserId, RefusedForms) {
  // Wrong length, a non-hex digit, surrounding spaces, a misplaced or foreign separator, an
  // unclosed brace and an uppercase URN prefix are all refused with one shared message.
  for (const char* text : {"", "00112233-4455-6677-8899-aabbccddeef", "0011223344556677889gaabbccddeeff",
                           " 00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff ",
                           "001122334-455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff",
                           "URN:UUID:00112233-4455-6677-8899-aabbccddeeff", "00112233+4455-6677-8899-aabbccddeeff"}) {
    auto id = UserId::parse(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(message(id.error()), "VLESS user id is invalid");
  }
}

TEST(UserId, NeverPrinted) {
  std::ostringstream out;
  out << *UserId::parse("00112233445566778899aabbccddeeff");
  EXPECT_EQ(out.str(), "UserId([REDACTED])");
}

}  // namespace
}  // namespace qc::vless

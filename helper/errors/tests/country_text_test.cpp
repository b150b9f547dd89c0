/*
 * Checks perceived_length against a table: combining marks, flag pairs, joined and skin-toned
 * emoji and variation selectors each count as one character, a lone mark counts too, and each
 * invalid byte counts once.
 */
#include "helper/errors/country_text.h"

#include <gtest/gtest.h>

namespace qv::helper {
namespace {

TEST(DaemonCountryText, PerceivedLength) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"US", 2},
      {"é", 1},
      {"e\u0301", 1},
      {"\U0001F1FA\U0001F1F8", 1},
      {"\U0001F1FA\U0001F1F8\U0001F1E9", 2},
      {"\U0001F469\u200D\U0001F4BB", 1},
      {"\U0001F44D\U0001F3FD", 1},
      {"\u2764\uFE0F", 1},
      {"\xff\xfe", 2},
      {"\u0301", 1},  // a lone mark still counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(perceived_length(c.text), c.length);
  }
}

}  // namespace
}  // namespace qv::helper

/*
 * Checks how parse_error picks a text from a response body: a string error wins, even empty, then
 * a string message, else the given default. Non-object bodies and non-string members fall back to
 * the default.
 */
#include <gtest/gtest.h>

#include "app/backend/http/service_client.h"

namespace qv::app::http {
namespace {

TEST(ParseError, ErrorThenMessageThenDefault) {
  using nlohmann::json;
  struct Case {
    json body;
    const char* expected;
  };
  const Case cases[] = {
      {json{{"error", "e"}, {"message", "m"}}, "e"},
      {json{{"error", {{"code", 1}}}, {"message", "m"}}, "m"},
      {json{{"error", nullptr}, {"message", "m"}}, "m"},
      {json{{"error", 5}}, "default"},
      {json{{"error", ""}, {"message", "m"}}, ""},
      {json{{"message", 3}}, "default"},
      {json::object(), "default"},
      {json::array({"error"}), "default"},
      {json("error"), "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.body, "default"), c.expected) << c.body.dump();
}

}  // namespace
}  // namespace qv::app::http

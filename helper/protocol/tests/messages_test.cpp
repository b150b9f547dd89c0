/*
 * Tests the JSON message layer. Requests are encoded as compact JSON with sorted keys, and strings
 * that are not valid UTF-8 are refused. `decode_reply` accepts only a single JSON object of at
 * most kMaxMessageBytes, with valid UTF-8 and nothing after it. Fixed reply texts are checked, as
 * is `action_of`, which falls back to an empty string.
 */
#include "helper/protocol/messages.h"

#include <gtest/gtest.h>

#include "helper/protocol/constants.h"

namespace qv::helper {
namespace {

TEST(Messages, RequestsAreCompactWithSortedKeys) {
  nlohmann::json request = {{"intent", 3}, {"action", "start"}, {"configuration", {{"z", 1}, {"a", "b"}}}};
  EXPECT_EQ(encode_request(request).value(), R"({"action":"start","configuration":{"a":"b","z":1},"intent":3})");
  nlohmann::json broken = {{"action", std::string("\xFF")}};
  // The byte 0xFF alone is not valid UTF-8, so encoding yields an empty optional.
  EXPECT_FALSE(encode_request(broken).has_value());
}

TEST(Messages, RepliesMustBeObjectsWithinTheLimit) {
  EXPECT_TRUE(decode_reply(R"({"ok":true})").has_value());
  EXPECT_TRUE(decode_reply(kRefusalText).has_value());
  for (std::string_view bad : {"[]", "\"x\"", "1", "", "{", "{} x", "{\"a\":\"\xFF\"}"}) {
    EXPECT_FALSE(decode_reply(bad).has_value()) << bad;
  }
  // 8 counts the 6 bytes of `{"a":"` plus the closing `"}`, so `big` is exactly the limit.
  std::string big = "{\"a\":\"" + std::string(kMaxMessageBytes - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), kMaxMessageBytes);
  EXPECT_TRUE(decode_reply(big).has_value());
  // Inserting at offset 6 lands inside the string value, which keeps the JSON valid but makes it
  // one byte over the limit.
  big.insert(6, "x");
  EXPECT_FALSE(decode_reply(big).has_value());
}

TEST(Messages, FixedTexts) {
  EXPECT_EQ(error_reply("x").dump(), R"({"error":"x","ok":false})");
  EXPECT_EQ(kRefusalText, R"({"ok":false,"error":"VPN service is unavailable for this request"})");
  EXPECT_EQ(action_of(nlohmann::json{{"action", "ping"}}), "ping");
  // A non-string action, or a value that is not an object, yields an empty string.
  EXPECT_EQ(action_of(nlohmann::json{{"action", 1}}), "");
  EXPECT_EQ(action_of(nlohmann::json::array()), "");
}

}  // namespace
}  // namespace qv::helper

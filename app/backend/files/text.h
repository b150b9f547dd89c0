#pragma once
// Small text rules shared by the back end: lossy UTF-8 decoding, XML
// escaping, percent-encoding and the lenient positive-integer reader. What
// "trim" means for e-mails, codes, ids and captured output is the engine's
// Unicode white-space trim (kit/unicode_space.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::app {

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// & first, then <, >, " and '.
std::string xml_escape(std::string_view text);

// Every byte but ASCII letters, digits and the characters of `also_kept` as
// "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes, std::string_view also_kept = {});

// A JSON integer > 0 that fits i64, or a string holding one (white space
// around it, one optional sign, digits only); anything else none.
std::optional<int64_t> parse_positive_i64(const nlohmann::json* value);

}  // namespace qv::app

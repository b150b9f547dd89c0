#pragma once
// Strict JSON text reading for typed records: one value, optional white space
// (space, tab, LF, CR; no byte-order mark) around it, no duplicate keys, no
// numbers with a fraction or exponent (or too large for 64 bits), and a
// bounded nesting depth.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qc::runtime {

// None when the text breaks any of the rules above.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace qc::runtime

#pragma once
// JSON reading for the command channel and the service's answers. nlohmann's
// own parser keeps the last of two equal keys silently; this reader keeps the
// document the same way but records every repeated key (by the JSON pointer of
// its object), so readers can refuse a field given twice.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::app {

struct ParsedJson {
  nlohmann::json value;
  // (pointer of the object, key) for every key that appeared more than once.
  std::set<std::pair<std::string, std::string>> repeated_keys;
  // When asked for: every object's keys in the order they were written,
  // repeats included (the object's own map keeps them sorted).
  std::map<std::string, std::vector<std::string>> key_order;

  bool has_repeated_keys() const { return !repeated_keys.empty(); }
  bool key_repeated(std::string_view object_pointer, std::string_view key) const;
  // The keys of the object at `object_pointer` as written, or nullptr when
  // the order was not kept.
  const std::vector<std::string>* keys_as_written(const std::string& object_pointer) const;
};

enum class KeyOrder { kDrop, kKeep };

// Parses one complete JSON text (white space around it allowed, nothing else).
// Returns nullopt when it is not JSON.
std::optional<ParsedJson> parse_json_recording_repeats(std::string_view text, KeyOrder order = KeyOrder::kDrop);

// One JSON text with no repeated key anywhere; nullopt otherwise.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// How the reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& value);

// "invalid type: {describe_unexpected}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace qv::app

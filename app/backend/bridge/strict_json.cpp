/*
 * Parses text with nlohmann's SAX interface into a ParsedJson. RecordingSax rebuilds the document
 * as the DOM parser would and, as each object key arrives, notes whether the object already holds
 * it. When asked, it also appends each key to that object's written-order list. Both records are
 * keyed by the JSON pointer of the object, which is built as containers open. parse_strict_json
 * refuses any repeat, and describe_unexpected and invalid_type compose the error texts the record
 * readers use.
 */
#include "app/backend/bridge/strict_json.h"

#include <vector>

namespace qv::app {
namespace {

using json = nlohmann::json;

// Builds the document top-down like nlohmann's DOM parser (only the chain of
// open containers is held by pointer, so growing an array never invalidates it)
// and notes repeated keys with the pointer of the object they repeat in.
class RecordingSax {
 public:
  RecordingSax(ParsedJson& out, KeyOrder order) : out_(out), keep_order_(order == KeyOrder::kKeep) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  // Plain JSON text carries no binary values; returning false would end the parse.
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::object()); }
  // The contains check runs before the key is stored, so a first occurrence is never recorded and
  // every later one is; the later value then overwrites the earlier one in place().
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (f.node->contains(k)) out_.repeated_keys.emplace(f.pointer, k);
    if (keep_order_) out_.key_order[f.pointer].push_back(k);
    f.key = std::move(k);
    return true;
  }
  bool end_object() { stack_.pop_back(); return true; }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { stack_.pop_back(); return true; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    json* node;
    std::string pointer;  // JSON pointer of this container
    std::string key;      // pending key when the container is an object
  };

  // Escapes a key as a JSON pointer token: key "a/b" becomes "a~1b" and key "~" becomes "~0", so
  // pointers built here resolve with json::json_pointer in the readers.
  static std::string escape_token(const std::string& token) {
    std::string out;
    for (char c : token) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
    return out;
  }

  // Places `v` where the next value goes; returns where it landed and its pointer.
  std::pair<json*, std::string> place(json v) {
    // The first value of the text becomes the root, with the empty pointer.
    if (stack_.empty()) {
      out_.value = std::move(v);
      return {&out_.value, ""};
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      // The index is taken before the push, so the first element of the root array gets "/0".
      const std::string ptr = f.pointer + "/" + std::to_string(f.node->size());
      f.node->push_back(std::move(v));
      return {&f.node->back(), ptr};
    }
    // operator[] reuses the slot of a repeated key, so the value is replaced and a container
    // opened there gets the same pointer as before.
    json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return {&slot, f.pointer + "/" + escape_token(f.key)};
  }

  bool put(json v) { place(std::move(v)); return true; }

  bool open(json container) {
    auto [node, ptr] = place(std::move(container));
    stack_.push_back(Frame{node, std::move(ptr), {}});
    return true;
  }

  ParsedJson& out_;
  const bool keep_order_;
  std::vector<Frame> stack_;
};

}  // namespace

bool ParsedJson::key_repeated(std::string_view object_pointer, std::string_view key) const {
  return repeated_keys.count({std::string(object_pointer), std::string(key)}) != 0;
}

const std::vector<std::string>* ParsedJson::keys_as_written(const std::string& object_pointer) const {
  auto it = key_order.find(object_pointer);
  return it == key_order.end() ? nullptr : &it->second;
}

std::optional<ParsedJson> parse_json_recording_repeats(std::string_view text, KeyOrder order) {
  ParsedJson out;
  RecordingSax sax(out, order);
  bool ok = false;
  try {
    // strict=true makes trailing text after the value fail; the last argument refuses comments.
    ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false);
  } catch (const std::exception&) {
    ok = false;
  }
  // A callback returning false, such as binary or parse_error, makes sax_parse return false, and
  // the partly built document is dropped.
  if (!ok) return std::nullopt;
  return out;
}

std::optional<json> parse_strict_json(std::string_view text) {
  auto parsed = parse_json_recording_repeats(text);
  // Key order is not kept here; only the set of repeats matters.
  if (!parsed || parsed->has_repeated_keys()) return std::nullopt;
  return std::move(parsed->value);
}

std::string describe_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // dump quotes the string and, with the replace handler, substitutes U+FFFD for invalid UTF-8
      // instead of throwing: "x" becomes string "x" with its quotes.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Discarded and binary values end up here.
    default: return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

}  // namespace qv::app

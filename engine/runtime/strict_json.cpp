#include "runtime/strict_json.h"

#include <string>
#include <utility>
#include <vector>

namespace qc::runtime {
namespace {

using nlohmann::json;

// No record nests deeper than a few levels; refusing early keeps hostile
// input from building deep trees.
constexpr std::size_t kMaxDepth = 16;

class StrictBuilder {
 public:
  bool null() { return place(json(nullptr)) != nullptr; }
  bool boolean(bool value) { return place(json(value)) != nullptr; }
  bool number_integer(json::number_integer_t value) { return place(json(value)) != nullptr; }
  bool number_unsigned(json::number_unsigned_t value) { return place(json(value)) != nullptr; }
  // Fractions, exponents and integers beyond 64 bits all arrive here.
  bool number_float(json::number_float_t, const std::string&) { return false; }
  bool string(std::string& value) { return place(json(std::move(value))) != nullptr; }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    auto& object = stack_.back()->get_ref<json::object_t&>();
    if (object.count(name) != 0) return false;
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json take() { return std::move(root_); }

 private:
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<json::array_t&>().back();
    }
    auto& object = parent.get_ref<json::object_t&>();
    return &object.emplace(std::move(key_), std::move(value)).first->second;
  }

  bool open(json container) {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

std::optional<json> parse_strict_json(std::string_view text) {
  // The JSON reader skips a leading UTF-8 byte-order mark; only space, tab, LF
  // and CR may surround the value here.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  StrictBuilder builder;
  bool ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return builder.take();
}

}  // namespace qc::runtime

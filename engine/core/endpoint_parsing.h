#pragma once
// The steps every endpoint scheme's parser shares. Internal to the endpoint
// module; other modules call parse_endpoint.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/endpoint.h"
#include "core/text.h"
#include "core/url.h"

namespace qc::core::endpoint_parsing {

using Kind = EndpointParseError::Kind;
template <class T>
using Result = Expected<T, EndpointParseError>;

inline Unexpected<EndpointParseError> fail(Kind kind) { return {EndpointParseError(kind)}; }

// The query as a map from lower-cased name to decoded value.
class QueryParameters {
 public:
  static Result<QueryParameters> parse(const Url& url) {
    QueryParameters parameters;
    if (!url.query) return parameters;
    for (auto& [name, value] : form_urlencoded_pairs(*url.query)) {
      if (!parameters.values_.emplace(ascii_lowercase(name), std::move(value)).second) {
        return fail(Kind::DuplicateParameter);
      }
    }
    return parameters;
  }

  const std::string* get(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }

  Result<std::string> required(const std::string& name) const {
    const std::string* value = get(name);
    if (value == nullptr || value->empty()) return fail(Kind::MissingField);
    return *value;
  }

  Result<void> require_exact(const std::string& name, std::string_view expected) const {
    const std::string* value = get(name);
    if (value == nullptr) return fail(Kind::MissingField);
    if (*value != expected) return fail(Kind::UnsupportedFeature);
    return {};
  }

 private:
  std::unordered_map<std::string, std::string> values_;
};

Result<std::string> parse_server(const Url& url);
Result<std::string> parse_server_name(std::string_view text);
// Percent-decodes a URL component that must be UTF-8.
Result<std::string> decode_utf8_component(std::string_view encoded);
Result<std::optional<std::string>> parse_label(const Url& url);
Result<void> validate_secret(std::string_view text);
bool hex_digit(char c);

// The first three checks of every scheme: path, query, server.
struct CommonParts {
  QueryParameters query;
  std::string server;
};

Result<CommonParts> parse_common(const Url& url);

}  // namespace qc::core::endpoint_parsing

#pragma once
// The endpoint schemes: each scheme's raw check, parser and summary live in a
// file of their own (vless_endpoint.cpp, hysteria2_endpoint.cpp) and are
// listed once in endpoint_schemes() (endpoint.cpp). Internal to the endpoint
// module; other modules call parse_endpoint.

#include <optional>
#include <span>
#include <string_view>

#include "core/endpoint_parsing.h"

namespace qc::core::endpoint_parsing {

// One endpoint scheme: the names it is written with (lower case) and its parser.
struct EndpointScheme {
  std::string_view name;
  std::optional<std::string_view> alias;
  // Run on the trimmed text before URL parsing; an error decides the result.
  Result<void> (*check_raw)(std::string_view text);
  Result<EndpointConfig> (*parse)(const Url& url);
  bool named(std::string_view scheme) const { return scheme == name || (alias && scheme == *alias); }
};

// Each scheme's parser and summary, in its own file.
Result<void> check_vless_raw(std::string_view text);
Result<EndpointConfig> parse_vless(const Url& url);
EndpointSummary summary_of(const VlessRealityVisionConfig& config);
Result<void> check_hysteria2_raw(std::string_view text);
Result<EndpointConfig> parse_hysteria2(const Url& url);
EndpointSummary summary_of(const Hysteria2Config& config);

// Every scheme the engine parses.
std::span<const EndpointScheme> endpoint_schemes();

}  // namespace qc::core::endpoint_parsing

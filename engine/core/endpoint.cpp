/*
 * Reads one endpoint URI and dispatches it to the matching scheme's parser. parse_endpoint checks
 * UTF-8, trims Unicode blanks and caps the size, then runs the raw-text check of the scheme named
 * before the first colon; after the URL grammar succeeds, it hands the URL to that scheme's parse
 * function. The scheme table also drives is_endpoint_uri_line, and the error and summary types
 * supply the stable code, message and JSON forms.
 */
#include "core/endpoint.h"

#include <array>
#include <ostream>
#include <utility>

#include "core/endpoint_schemes.h"
#include "core/text.h"
#include "core/url.h"
#include "kit/unicode_space.h"
#include "kit/utf8.h"

namespace qc::core {

namespace {

using endpoint_parsing::EndpointScheme;
using endpoint_parsing::fail;
using Kind = EndpointParseError::Kind;

// Checked after trimming, so blanks around the URI do not count; exactly 8192 bytes passes.
constexpr std::size_t kMaxUriBytes = 8192;

// Null when no scheme answers to the name.
const EndpointScheme* scheme_named(std::string_view name) {
  for (const auto& scheme : endpoint_parsing::endpoint_schemes()) {
    if (scheme.named(name)) return &scheme;
  }
  return nullptr;
}

}  // namespace

namespace endpoint_parsing {

std::span<const EndpointScheme> endpoint_schemes() {
  // Each entry: canonical name, optional alias, raw-text check and URL parser.
  static constexpr std::array<EndpointScheme, 2> kSchemes{{
      {"vless", std::nullopt, check_vless_raw, parse_vless},
      {"hysteria2", "hy2", check_hysteria2_raw, parse_hysteria2},
  }};
  return kSchemes;
}

}  // namespace endpoint_parsing

bool is_endpoint_uri_line(std::string_view line) {
  for (const auto& scheme : endpoint_parsing::endpoint_schemes()) {
    // Wraps the name in an optional so both spellings loop alike; a missing alias is skipped.
    for (const std::optional<std::string_view> name : {std::optional(scheme.name), scheme.alias}) {
      if (name && line.starts_with(*name) && line.substr(name->size()).starts_with("://")) return true;
    }
  }
  return false;
}

std::string_view EndpointParseError::code() const noexcept {
  switch (kind_) {
    case Kind::InvalidUri: return "invalid_uri";
    case Kind::UriTooLong: return "uri_too_long";
    case Kind::UnsupportedScheme: return "unsupported_scheme";
    case Kind::MissingField: return "missing_field";
    case Kind::InvalidField: return "invalid_field";
    case Kind::UnsupportedFeature: return "unsupported_feature";
    case Kind::DuplicateParameter: return "duplicate_parameter";
  }
  // Only for a kind value outside the enumerators.
  return "invalid_uri";
}

std::string_view EndpointParseError::message() const noexcept {
  switch (kind_) {
    case Kind::InvalidUri: return "endpoint URI is empty or malformed";
    case Kind::UriTooLong: return "endpoint URI exceeds the maximum size";
    case Kind::UnsupportedScheme: return "endpoint scheme is not supported";
    case Kind::MissingField: return "a required endpoint field is missing";
    case Kind::InvalidField: return "an endpoint field is invalid";
    case Kind::UnsupportedFeature: return "the endpoint requests a feature outside QuorCore v1";
    case Kind::DuplicateParameter: return "an endpoint query parameter is duplicated";
  }
  return "endpoint URI is empty or malformed";
}

std::ostream& operator<<(std::ostream& out, const EndpointParseError& error) {
  return out << error.code();
}

nlohmann::json EndpointSummary::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["certificatePinning"] = certificate_pinning;
  // Absent optionals become JSON null instead of a missing key.
  out["displayName"] = display_name ? nlohmann::json(*display_name) : nlohmann::json();
  out["obfuscation"] = obfuscation ? nlohmann::json(*obfuscation) : nlohmann::json();
  out["port"] = port;
  out["protocol"] = protocol;
  out["security"] = security;
  out["server"] = server;
  out["serverName"] = server_name;
  out["transport"] = transport;
  return out;
}

const std::string& EndpointConfig::server() const noexcept {
  // Both config types have a server field, so one lambda serves either; the reference lives as
  // long as this config.
  return std::visit([](const auto& config) -> const std::string& { return config.server; }, value_);
}

std::uint16_t EndpointConfig::port() const noexcept {
  return std::visit([](const auto& config) { return config.port; }, value_);
}

EndpointSummary EndpointConfig::summary_record() const {
  return std::visit([](const auto& config) { return endpoint_parsing::summary_of(config); }, value_);
}

Expected<EndpointConfig, EndpointParseError> parse_endpoint(std::string_view text) {
  // Fails before trimming, so bytes that are not UTF-8 anywhere in the text give InvalidUri.
  if (!kit::is_utf8(text)) return fail(Kind::InvalidUri);
  const std::string_view trimmed = kit::trim_unicode_space(text);
  if (trimmed.empty()) return fail(Kind::InvalidUri);
  if (trimmed.size() > kMaxUriBytes) return fail(Kind::UriTooLong);
  // A scheme's checks of the raw text come first: the text before the first
  // ":" names it, in any case.
  const std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    if (const auto* scheme = scheme_named(ascii_lowercase(trimmed.substr(0, colon)))) {
      // The raw check's own kind is passed on and stops parsing before the URL grammar runs.
      if (auto checked = scheme->check_raw(trimmed); !checked) return fail(checked.error().kind());
    }
  }
  const auto url = parse_url(trimmed);
  // A text that fails the URL grammar gives InvalidUri even when its scheme is known.
  if (!url) return fail(Kind::InvalidUri);
  // The URL grammar has lower-cased the scheme.
  if (const auto* scheme = scheme_named(url->scheme)) return scheme->parse(*url);
  // A well-formed URL with a scheme outside the table.
  return fail(Kind::UnsupportedScheme);
}

}  // namespace qc::core

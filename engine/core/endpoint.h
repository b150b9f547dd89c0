#pragma once
// Endpoint URIs: one proxy server as a "vless" URI (REALITY with the XTLS
// Vision flow) or a "hysteria2"/"hy2" URI (Hysteria 2 over QUIC, optionally
// with Salamander and a certificate pin). Pure parsing: no I/O, no state.
// A URI that parses is one the engine's clients can use.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/secret_string.h"
#include "kit/expected.h"

namespace qc::core {

class EndpointParseError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUri,
    UriTooLong,
    UnsupportedScheme,
    MissingField,
    InvalidField,
    UnsupportedFeature,
    DuplicateParameter,
  };

  constexpr EndpointParseError() noexcept = default;
  constexpr EndpointParseError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit by design

  Kind kind() const noexcept { return kind_; }
  // "invalid_uri", "uri_too_long", "unsupported_scheme", "missing_field",
  // "invalid_field", "unsupported_feature" or "duplicate_parameter".
  std::string_view code() const noexcept;
  // The fixed English sentence of the kind; never holds any part of the URI.
  std::string_view message() const noexcept;

  friend bool operator==(const EndpointParseError&, const EndpointParseError&) = default;

 private:
  Kind kind_ = Kind::InvalidUri;
};

std::ostream& operator<<(std::ostream& out, const EndpointParseError& error);

// What the VLESS client receives.
struct VlessRealityVisionConfig {
  std::string server;  // lower-cased, IPv6 without brackets, at most 253 bytes
  std::uint16_t port = 443;
  std::string server_name;  // "sni", lower-cased
  SecretString user_id;     // the UUID text exactly as written (decoded)
  std::string public_key;   // "pbk": 43 characters of URL-safe Base64
  std::optional<std::string> short_id;  // "sid": even count of hex digits, at most 16
  std::string fingerprint = "chrome";   // "fp"
  std::string spider_path = "/";        // "spx"
  std::optional<std::string> label;     // the decoded fragment
};

// What the Hysteria 2 client receives.
struct Hysteria2Config {
  std::string server;
  std::uint16_t port = 443;
  SecretString authentication;  // user name, or "user:password"
  std::string server_name;      // "sni" lower-cased, else a copy of server
  std::optional<SecretString> obfuscation_password;  // present exactly with Salamander
  std::optional<std::string> pin_sha256;             // "pinsha256" as written
  std::optional<std::string> label;
};

// The display form of a parsed endpoint; holds no secret.
struct EndpointSummary {
  std::string protocol;  // "vless-reality-vision" or "hysteria2"
  std::string server;
  std::uint16_t port = 0;
  std::string server_name;
  std::optional<std::string> display_name;
  std::string transport;  // "tcp" or "quic-udp"
  std::string security;   // "reality" or "tls-1.3"
  std::optional<std::string> obfuscation;  // "salamander" or absent
  bool certificate_pinning = false;

  // Keys in ascending byte order; absent values are null.
  nlohmann::json to_json() const;
};

class EndpointConfig {
 public:
  using Variant = std::variant<VlessRealityVisionConfig, Hysteria2Config>;

  explicit EndpointConfig(VlessRealityVisionConfig vless) : value_(std::move(vless)) {}
  explicit EndpointConfig(Hysteria2Config hysteria2) : value_(std::move(hysteria2)) {}

  const Variant& variant() const noexcept { return value_; }
  bool is_vless() const noexcept { return value_.index() == 0; }
  bool is_hysteria2() const noexcept { return value_.index() == 1; }
  // Null when the endpoint is of the other kind.
  const VlessRealityVisionConfig* vless() const noexcept { return std::get_if<0>(&value_); }
  const Hysteria2Config* hysteria2() const noexcept { return std::get_if<1>(&value_); }

  const std::string& server() const noexcept;
  std::uint16_t port() const noexcept;

  EndpointSummary summary_record() const;
  // The summary document: keys in ascending byte order, no secret in it.
  nlohmann::json summary() const { return summary_record().to_json(); }

 private:
  Variant value_;
};

// Parses one endpoint URI (UTF-8). Checks run in a fixed order; the first
// failing check decides the error.
Expected<EndpointConfig, EndpointParseError> parse_endpoint(std::string_view text);

// Whether `line` starts with one of the schemes parse_endpoint reads, as
// written (lower case), and "://": a profile's candidate line.
bool is_endpoint_uri_line(std::string_view line);

}  // namespace qc::core

// The "hysteria2" and "hy2" schemes: Hysteria 2 over QUIC, optionally with
// Salamander and a certificate pin.
#include <utility>

#include "core/endpoint_parsing.h"
#include "core/endpoint_schemes.h"

namespace qc::core::endpoint_parsing {

namespace {

// Before URL parsing: a port list or range in a Hysteria 2 URI is an
// unsupported feature, not a malformed URI.
bool port_list(std::string_view text) {
  const std::size_t authority_at = text.find("://");
  if (authority_at == std::string_view::npos) return false;
  std::string_view rest = text.substr(authority_at + 3);
  rest = rest.substr(0, rest.find_first_of("#/?"));
  // Dropping everything up to the last '@' removes the userinfo, so a ':' in a password is never
  // read as the port separator.
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed IPv6 host has its port after "]:", so "[::1]:1-2" gives "1-2"; without "]:" there
  // is no port to inspect.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find("]:");
    if (close == std::string_view::npos) return false;
    port = rest.substr(close + 2);
  } else {
    const std::size_t last = rest.rfind(':');
    if (last == std::string_view::npos) return false;
    port = rest.substr(last + 1);
  }
  return port.find_first_of(",-") != std::string_view::npos;
}

}  // namespace

// Runs before URL parsing, so a port list gives UnsupportedFeature here, while the same authority
// under vless reaches the URL parser and is InvalidUri.
Result<void> check_hysteria2_raw(std::string_view text) {
  if (port_list(text)) return fail(Kind::UnsupportedFeature);
  return {};
}

// Checks run in a fixed order (common parts, user info, authentication, sni, insecure, obfs, pin,
// ech, label), and the first failure decides the error kind.
Result<EndpointConfig> parse_hysteria2(const Url& url) {
  auto common = parse_common(url);
  if (!common) return fail(common.error().kind());
  const QueryParameters& q = common->query;
  Hysteria2Config config;
  config.server = std::move(common->server);

  auto user = decode_utf8_component(url.username);
  if (!user) return fail(user.error().kind());
  config.port = url.port.value_or(443);

  // Authentication is the decoded user, or "user:password" when a password is present, so
  // "user:p%40ss" gives "user:p@ss". The plain string goes to SecretString's rvalue constructor,
  // which wipes it.
  SecretString user_name(std::move(*user));
  std::string authentication(user_name.expose());
  if (!url.password.empty()) {
    auto password = decode_utf8_component(url.password);
    if (!password) return fail(password.error().kind());
    const SecretString password_secret(std::move(*password));
    authentication += ':';
    authentication += password_secret.expose();
  }
  SecretString secret(std::move(authentication));
  if (auto r = validate_secret(secret.expose()); !r) return fail(r.error().kind());
  config.authentication = std::move(secret);

  // An sni that is present but empty is InvalidField; without sni the server name is the server
  // host.
  if (const auto* sni = q.get("sni")) {
    if (sni->empty()) return fail(Kind::InvalidField);
    auto server_name = parse_server_name(*sni);
    if (!server_name) return fail(server_name.error().kind());
    config.server_name = std::move(*server_name);
  } else {
    config.server_name = config.server;
  }

  // Only exact "0" or "false" pass; "1" or "true" is UnsupportedFeature, and anything else, such
  // as "TRUE" or an empty value, is InvalidField.
  if (const auto* insecure = q.get("insecure")) {
    if (*insecure == "1" || *insecure == "true") return fail(Kind::UnsupportedFeature);
    if (*insecure != "0" && *insecure != "false") return fail(Kind::InvalidField);
  }

  const std::string* obfs = q.get("obfs");
  if (obfs == nullptr || obfs->empty() || *obfs == "none") {
    if (q.get("obfs-password") != nullptr) return fail(Kind::InvalidField);
  } else if (*obfs == "salamander") {
    auto password = q.required("obfs-password");
    if (!password) return fail(password.error().kind());
    if (auto r = validate_secret(*password); !r) return fail(r.error().kind());
    config.obfuscation_password = SecretString(std::move(*password));
  } else {
    return fail(Kind::UnsupportedFeature);
  }

  if (const auto* pin = q.get("pinsha256")) {
    if (auto r = validate_secret(*pin); !r) return fail(r.error().kind());
    config.pin_sha256 = *pin;
  }

  // Refused whatever its value, even an empty one.
  if (q.get("ech") != nullptr) return fail(Kind::UnsupportedFeature);

  auto label = parse_label(url);
  if (!label) return fail(label.error().kind());
  config.label = std::move(*label);
  return EndpointConfig(std::move(config));
}

EndpointSummary summary_of(const Hysteria2Config& config) {
  EndpointSummary summary;
  summary.protocol = "hysteria2";
  summary.server = config.server;
  summary.port = config.port;
  summary.server_name = config.server_name;
  summary.display_name = config.label;
  summary.transport = "quic-udp";
  summary.security = "tls-1.3";
  if (config.obfuscation_password) summary.obfuscation = "salamander";
  summary.certificate_pinning = config.pin_sha256.has_value();
  return summary;
}

}  // namespace qc::core::endpoint_parsing

#include "kit/utf8.h"
#include "core/endpoint.h"

#include <ostream>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "core/url.h"

namespace qc::core {

namespace {

using Kind = EndpointParseError::Kind;
template <class T>
using Result = Expected<T, EndpointParseError>;

constexpr std::size_t kMaxUriBytes = 8192;
constexpr std::size_t kMaxHostBytes = 253;

Unexpected<EndpointParseError> fail(Kind kind) { return {EndpointParseError(kind)}; }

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

Result<std::string> parse_server(const Url& url) {
  if (!url.host) return fail(Kind::MissingField);
  std::string_view host = *url.host;
  if (host.empty() || host.size() > kMaxHostBytes) return fail(Kind::InvalidField);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return ascii_lowercase(host);
}

Result<std::string> parse_server_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostBytes) return fail(Kind::InvalidField);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ') {
      return fail(Kind::InvalidField);
    }
  }
  return ascii_lowercase(text);
}

// Percent-decodes a URL component that must be UTF-8.
Result<std::string> decode_utf8_component(std::string_view encoded) {
  std::string decoded = percent_decode(encoded);
  if (!kit::is_utf8(decoded)) return fail(Kind::InvalidField);
  return decoded;
}

Result<std::optional<std::string>> parse_label(const Url& url) {
  if (!url.fragment) return std::optional<std::string>();
  auto decoded = decode_utf8_component(*url.fragment);
  if (!decoded) return fail(decoded.error().kind());
  if (decoded->empty()) return std::optional<std::string>();
  if (decoded->size() > 128 || has_control_character(*decoded)) return fail(Kind::InvalidField);
  return std::optional<std::string>(std::move(*decoded));
}

Result<void> validate_secret(std::string_view text) {
  if (text.empty() || text.size() > 1024 || has_control_character(text)) {
    return fail(Kind::InvalidField);
  }
  return {};
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool base64url_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The standard UUID text forms: 32 hex digits, 8-4-4-4-12 with hyphens, that
// form in braces, or that form after "urn:uuid:".
bool uuid_text(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!hex_digit(c)) return false;
    }
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !hex_digit(text[i])) return false;
  }
  return true;
}

bool path_empty_or_root(const Url& url) {
  const std::string path = url.pathname();
  return path.empty() || path == "/";
}

// Before URL parsing: a port list or range in a Hysteria 2 URI is an
// unsupported feature, not a malformed URI.
bool hysteria2_port_list(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lowercase(text.substr(0, colon));
  if (scheme != "hysteria2" && scheme != "hy2") return false;
  const std::size_t authority_at = text.find("://");
  if (authority_at == std::string_view::npos) return false;
  std::string_view rest = text.substr(authority_at + 3);
  rest = rest.substr(0, rest.find_first_of("#/?"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view port;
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

// The first three checks of both schemes: path, query, server.
struct CommonParts {
  QueryParameters query;
  std::string server;
};

Result<CommonParts> parse_common(const Url& url) {
  if (!path_empty_or_root(url)) return fail(Kind::UnsupportedFeature);
  auto parameters = QueryParameters::parse(url);
  if (!parameters) return fail(parameters.error().kind());
  auto server = parse_server(url);
  if (!server) return fail(server.error().kind());
  return CommonParts{std::move(*parameters), std::move(*server)};
}

Result<EndpointConfig> parse_vless(const Url& url) {
  auto common = parse_common(url);
  if (!common) return fail(common.error().kind());
  const QueryParameters& q = common->query;
  VlessRealityVisionConfig config;
  config.server = std::move(common->server);

  if (!url.password.empty()) return fail(Kind::InvalidField);
  auto user = decode_utf8_component(url.username);
  if (!user) return fail(user.error().kind());
  if (!uuid_text(*user)) return fail(Kind::InvalidField);
  config.user_id = SecretString(std::move(*user));

  if (auto r = q.require_exact("security", "reality"); !r) return fail(r.error().kind());
  if (auto r = q.require_exact("flow", "xtls-rprx-vision"); !r) return fail(r.error().kind());

  if (const auto* header = q.get("headertype"); header && !header->empty() && *header != "none") {
    return fail(Kind::UnsupportedFeature);
  }
  for (const char* name : {"pqv", "mldsa65verify"}) {
    if (const auto* value = q.get(name); value && !value->empty()) {
      return fail(Kind::UnsupportedFeature);
    }
  }
  const std::string* transport = q.get("type");
  if (transport == nullptr) transport = q.get("network");
  if (transport != nullptr && *transport != "tcp" && *transport != "raw") {
    return fail(Kind::UnsupportedFeature);
  }
  if (const auto* encryption = q.get("encryption"); encryption && *encryption != "none") {
    return fail(Kind::UnsupportedFeature);
  }

  auto sni = q.required("sni");
  if (!sni) return fail(sni.error().kind());
  auto server_name = parse_server_name(*sni);
  if (!server_name) return fail(server_name.error().kind());
  config.server_name = std::move(*server_name);

  auto public_key = q.required("pbk");
  if (!public_key) return fail(public_key.error().kind());
  if (public_key->size() != 43) return fail(Kind::InvalidField);
  for (char c : *public_key) {
    if (!base64url_char(c)) return fail(Kind::InvalidField);
  }
  config.public_key = std::move(*public_key);

  if (const auto* sid = q.get("sid"); sid && !sid->empty()) {
    if (sid->size() > 16 || sid->size() % 2 != 0) return fail(Kind::InvalidField);
    for (char c : *sid) {
      if (!hex_digit(c)) return fail(Kind::InvalidField);
    }
    config.short_id = *sid;
  }

  config.port = url.port.value_or(443);

  if (const auto* fp = q.get("fp")) config.fingerprint = *fp;
  if (config.fingerprint.empty() || config.fingerprint.size() > 32) return fail(Kind::InvalidField);
  for (char c : config.fingerprint) {
    if (!base64url_char(c)) return fail(Kind::InvalidField);
  }

  if (const auto* spx = q.get("spx")) config.spider_path = *spx;
  if (config.spider_path.empty() || config.spider_path.size() > 256 ||
      config.spider_path.front() != '/') {
    return fail(Kind::InvalidField);
  }

  auto label = parse_label(url);
  if (!label) return fail(label.error().kind());
  config.label = std::move(*label);
  return EndpointConfig(std::move(config));
}

Result<EndpointConfig> parse_hysteria2(const Url& url) {
  auto common = parse_common(url);
  if (!common) return fail(common.error().kind());
  const QueryParameters& q = common->query;
  Hysteria2Config config;
  config.server = std::move(common->server);

  auto user = decode_utf8_component(url.username);
  if (!user) return fail(user.error().kind());
  config.port = url.port.value_or(443);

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

  if (const auto* sni = q.get("sni")) {
    if (sni->empty()) return fail(Kind::InvalidField);
    auto server_name = parse_server_name(*sni);
    if (!server_name) return fail(server_name.error().kind());
    config.server_name = std::move(*server_name);
  } else {
    config.server_name = config.server;
  }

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

  if (q.get("ech") != nullptr) return fail(Kind::UnsupportedFeature);

  auto label = parse_label(url);
  if (!label) return fail(label.error().kind());
  config.label = std::move(*label);
  return EndpointConfig(std::move(config));
}

}  // namespace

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
  return std::visit([](const auto& config) -> const std::string& { return config.server; }, value_);
}

std::uint16_t EndpointConfig::port() const noexcept {
  return std::visit([](const auto& config) { return config.port; }, value_);
}

EndpointSummary EndpointConfig::summary_record() const {
  EndpointSummary summary;
  if (const auto* v = vless()) {
    summary.protocol = "vless-reality-vision";
    summary.server = v->server;
    summary.port = v->port;
    summary.server_name = v->server_name;
    summary.display_name = v->label;
    summary.transport = "tcp";
    summary.security = "reality";
  } else {
    const auto& h = *hysteria2();
    summary.protocol = "hysteria2";
    summary.server = h.server;
    summary.port = h.port;
    summary.server_name = h.server_name;
    summary.display_name = h.label;
    summary.transport = "quic-udp";
    summary.security = "tls-1.3";
    if (h.obfuscation_password) summary.obfuscation = "salamander";
    summary.certificate_pinning = h.pin_sha256.has_value();
  }
  return summary;
}

Expected<EndpointConfig, EndpointParseError> parse_endpoint(std::string_view text) {
  if (!kit::is_utf8(text)) return fail(Kind::InvalidUri);
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return fail(Kind::InvalidUri);
  if (trimmed.size() > kMaxUriBytes) return fail(Kind::UriTooLong);
  if (hysteria2_port_list(trimmed)) return fail(Kind::UnsupportedFeature);
  const auto url = parse_url(trimmed);
  if (!url) return fail(Kind::InvalidUri);
  if (url->scheme == "vless") return parse_vless(*url);
  if (url->scheme == "hysteria2" || url->scheme == "hy2") return parse_hysteria2(*url);
  return fail(Kind::UnsupportedScheme);
}

}  // namespace qc::core

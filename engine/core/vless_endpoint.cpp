// The "vless" scheme: VLESS over REALITY with the XTLS Vision flow.
#include <utility>

#include "core/endpoint_parsing.h"
#include "core/endpoint_schemes.h"

namespace qc::core::endpoint_parsing {

namespace {

// True for the base64url alphabet (letters, digits, '_' and '-'); both the REALITY public key and
// the fingerprint are checked against it.
bool base64url_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The standard UUID text forms: 32 hex digits, 8-4-4-4-12 with hyphens, that
// form in braces, or that form after "urn:uuid:".
bool uuid_text(std::string_view text) {
  // The bare 32-digit form has no hyphens, so every character must be hex.
  if (text.size() == 32) {
    for (char c : text) {
      if (!hex_digit(c)) return false;
    }
    return true;
  }
  // Braced (38 chars) and "urn:uuid:" (45 chars) forms are cut down to their 36-character core;
  // any other length must already be 36 to pass the next check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

// Accepts every raw text.
Result<void> check_vless_raw(std::string_view) { return {}; }

Result<EndpointConfig> parse_vless(const Url& url) {
  auto common = parse_common(url);
  if (!common) return fail(common.error().kind());
  const QueryParameters& q = common->query;
  VlessRealityVisionConfig config;
  config.server = std::move(common->server);

  // A password part is refused. The username, once decoded, must be a UUID text and is then held
  // as a SecretString.
  if (!url.password.empty()) return fail(Kind::InvalidField);
  auto user = decode_utf8_component(url.username);
  if (!user) return fail(user.error().kind());
  if (!uuid_text(*user)) return fail(Kind::InvalidField);
  config.user_id = SecretString(std::move(*user));

  if (auto r = q.require_exact("security", "reality"); !r) return fail(r.error().kind());
  if (auto r = q.require_exact("flow", "xtls-rprx-vision"); !r) return fail(r.error().kind());

  // Only an absent, empty or "none" header type is accepted.
  if (const auto* header = q.get("headertype"); header && !header->empty() && *header != "none") {
    return fail(Kind::UnsupportedFeature);
  }
  for (const char* name : {"pqv", "mldsa65verify"}) {
    if (const auto* value = q.get(name); value && !value->empty()) {
      return fail(Kind::UnsupportedFeature);
    }
  }
  // "type" takes precedence, so "network" is read only when "type" is absent. With neither
  // present, the transport is taken as tcp.
  const std::string* transport = q.get("type");
  if (transport == nullptr) transport = q.get("network");
  if (transport != nullptr && *transport != "tcp" && *transport != "raw") {
    return fail(Kind::UnsupportedFeature);
  }
  // An empty encryption value is refused here, because only a value of exactly "none" or no
  // parameter at all passes.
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
  // 43 unpadded base64url characters carry 258 bits, enough for a 32-byte key.
  if (public_key->size() != 43) return fail(Kind::InvalidField);
  for (char c : *public_key) {
    if (!base64url_char(c)) return fail(Kind::InvalidField);
  }
  config.public_key = std::move(*public_key);

  if (const auto* sid = q.get("sid"); sid && !sid->empty()) {
    // Even length up to 16 hex digits, so whole bytes up to 8. An absent or empty sid leaves
    // short_id unset.
    if (sid->size() > 16 || sid->size() % 2 != 0) return fail(Kind::InvalidField);
    for (char c : *sid) {
      if (!hex_digit(c)) return fail(Kind::InvalidField);
    }
    config.short_id = *sid;
  }

  // A non-special scheme has no default port, so an absent port means none was written, and 443 is
  // used.
  config.port = url.port.value_or(443);

  // The query value replaces the config default; either way the result must be 1 to 32 base64url
  // characters.
  if (const auto* fp = q.get("fp")) config.fingerprint = *fp;
  if (config.fingerprint.empty() || config.fingerprint.size() > 32) return fail(Kind::InvalidField);
  for (char c : config.fingerprint) {
    if (!base64url_char(c)) return fail(Kind::InvalidField);
  }

  // As with fp, the final value must be 1 to 256 characters and begin with '/'.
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

EndpointSummary summary_of(const VlessRealityVisionConfig& config) {
  EndpointSummary summary;
  summary.protocol = "vless-reality-vision";
  summary.server = config.server;
  summary.port = config.port;
  summary.server_name = config.server_name;
  summary.display_name = config.label;
  // Fixed values, since parse_vless accepts only tcp/raw transport with REALITY security.
  summary.transport = "tcp";
  summary.security = "reality";
  return summary;
}

}  // namespace qc::core::endpoint_parsing

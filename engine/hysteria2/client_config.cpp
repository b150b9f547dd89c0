/*
 * Builds and checks the configuration of one Hysteria 2 client. from_endpoint turns the endpoint's
 * optional text fields into typed values: a 32-byte SHA-256 pin, a Salamander key and checked
 * authentication text. The runtime options supply the address, bandwidth, timeouts and socket
 * protector. validate checks the remaining fields and is called by Hysteria2Client::connect before
 * any network work. debug_string leaves secrets to their own redacting debug strings and shows
 * pins only as a count.
 */
#include "kit/utf8.h"
#include "hysteria2/client_config.h"

#include <sstream>

#include "hysteria2/varint.h"

namespace qc::hysteria2 {

namespace {
// Control characters U+0000-U+001F and U+007F-U+009F in UTF-8.
bool has_control_character(std::string_view text) {
  // C0 controls and DEL are single bytes. C1 controls U+0080 to U+009F are two bytes, 0xC2
  // followed by 0x80 to 0x9F; for example, U+0085 is C2 85 and is reported.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// Only quotes and backslashes get a backslash in front; every other byte is copied unchanged.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

Expected<Authentication, Hysteria2WireError> Authentication::create(std::string_view text) {
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The length limit is counted in bytes, not characters. Empty text, invalid UTF-8 and any
  // control character are all rejected with the same error.
  if (text.empty() || text.size() > 1024 || !kit::is_utf8(bytes) || has_control_character(text)) {
    return unexpected(Hysteria2WireError::InvalidAuthentication);
  }
  return Authentication(core::SecretString(text));
}

std::string Hysteria2RuntimeOptions::debug_string() const {
  return "Hysteria2RuntimeOptions { server_address: " + endpoint_text(server_address) +
         ", receive_bandwidth_bps: " + std::to_string(receive_bandwidth_bps) + ", timeout: " +
         timeout.debug_string() + ", socket_protector: " + (socket_protector ? "Some(\"configured\")" : "None") +
         ", require_socket_protection: " + (require_socket_protection ? "true" : "false") + " }";
}

// Colons are dropped wherever they appear, not only between pairs, so "ab:cd..." and "abcd..."
// parse the same.
Expected<CertificatePin, Hysteria2RuntimeError> parse_certificate_pin_sha256(std::string_view text) {
  std::string digits;
  digits.reserve(64);
  for (char c : text) {
    if (c != ':') digits.push_back(c);
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The length check comes after the colons are removed; a digit that is not hexadecimal is caught
  // per pair below.
  if (digits.size() != 64) return unexpected(Hysteria2RuntimeError::Kind::InvalidCertificatePin);
  CertificatePin pin{};
  for (std::size_t i = 0; i < 32; ++i) {
    int high = nibble(digits[2 * i]), low = nibble(digits[2 * i + 1]);
    if (high < 0 || low < 0) return unexpected(Hysteria2RuntimeError::Kind::InvalidCertificatePin);
    // Each pair becomes one byte with the high digit first; for example, "3f" gives 3*16+15 = 63.
    pin[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return pin;
}

Expected<Hysteria2ClientConfig, Hysteria2RuntimeError> Hysteria2ClientConfig::from_endpoint(
    core::Hysteria2Config endpoint, Hysteria2RuntimeOptions options) {
  std::vector<CertificatePin> pins;
  if (endpoint.pin_sha256) {
    auto pin = parse_certificate_pin_sha256(*endpoint.pin_sha256);
    if (!pin) return unexpected(pin.error());
    pins.push_back(*pin);
  }
  std::optional<SalamanderKey> salamander;
  if (endpoint.obfuscation_password) {
    std::size_t length = endpoint.obfuscation_password->size();
    if (length == 0 || length > 1024) return unexpected(Hysteria2WireError::InvalidObfuscationKey);
    salamander.emplace(std::move(*endpoint.obfuscation_password));
  }
  auto authentication = Authentication::create(endpoint.authentication.expose());
  if (!authentication) return unexpected(authentication.error());
  // The result is not validated here. The last field, null, selects the built-in trust anchors.
  return Hysteria2ClientConfig{options.server_address,
                               std::move(endpoint.server_name),
                               std::move(*authentication),
                               options.receive_bandwidth_bps,
                               std::move(pins),
                               std::move(salamander),
                               options.timeout,
                               std::move(options.socket_protector),
                               options.require_socket_protection,
                               nullptr};
}

Expected<void, Hysteria2RuntimeError> Hysteria2ClientConfig::validate() const {
  // The server name must be 1 to 253 bytes of ASCII without spaces, tabs, newlines, form feeds or
  // carriage returns. No other form of the name is checked.
  if (server_name.empty() || server_name.size() > 253) {
    return unexpected(Hysteria2RuntimeError::Kind::InvalidConfiguration);
  }
  for (char c : server_name) {
    auto u = static_cast<unsigned char>(c);
    if (u > 0x7F || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      return unexpected(Hysteria2RuntimeError::Kind::InvalidConfiguration);
    }
  }
  // Zero passes this check; only values above the 10 Gbit/s constant fail.
  if (receive_bandwidth_bps > kMaxReceiveBandwidthBps) {
    return unexpected(Hysteria2RuntimeError::Kind::InvalidConfiguration);
  }
  // Requiring protection without a protector has its own error kind, separate from
  // InvalidConfiguration.
  if (require_socket_protection && !socket_protector) {
    return unexpected(Hysteria2RuntimeError::Kind::SocketProtectionRequired);
  }
  return {};
}

std::string Hysteria2ClientConfig::debug_string() const {
  return "Hysteria2ClientConfig { server_address: " + endpoint_text(server_address) +
         ", server_name: " + quoted_text(server_name) + ", authentication: " + authentication.debug_string() +
         ", receive_bandwidth_bps: " + std::to_string(receive_bandwidth_bps) +
         ", certificate_pin_count: " + std::to_string(pins.size()) +
         ", salamander: " + (salamander ? "Some(" + salamander->debug_string() + ")" : std::string("None")) +
         ", timeout: " + timeout.debug_string() +
         ", socket_protector: " + (socket_protector ? "Some(\"configured\")" : "None") +
         ", require_socket_protection: " + (require_socket_protection ? "true" : "false") + " }";
}

Expected<std::shared_ptr<QuicClientConfig>, Hysteria2RuntimeError> build_quic_client_config(
    const std::vector<CertificatePin>& pins, std::shared_ptr<const TrustAnchors> anchors) {
  return QuicClientConfig::build(pins, std::move(anchors));
}

}  // namespace qc::hysteria2

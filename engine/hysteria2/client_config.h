#pragma once
// The validated configuration of one Hysteria 2 client, built from the
// endpoint's fields and the runtime's options, and the certificate pin format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"
#include "core/endpoint.h"
#include "core/secret_string.h"
#include "hysteria2/runtime_error.h"
#include "hysteria2/salamander.h"
#include "hysteria2/tls_context.h"
#include "kit/expected.h"

namespace qc::hysteria2 {

inline constexpr std::uint64_t kMaxReceiveBandwidthBps = 10'000'000'000ULL;

// The authentication text: 1 to 1024 bytes of UTF-8 without control characters.
class Authentication {
 public:
  static Expected<Authentication, Hysteria2WireError> create(std::string_view text);
  std::string_view expose() const noexcept { return text_.expose(); }
  // Always "Authentication([REDACTED])".
  std::string debug_string() const { return "Authentication([REDACTED])"; }

 private:
  explicit Authentication(core::SecretString text) : text_(std::move(text)) {}
  core::SecretString text_;
};

// What the engine runtime fills in for one candidate.
struct Hysteria2RuntimeOptions {
  boost::asio::ip::udp::endpoint server_address;
  std::uint64_t receive_bandwidth_bps = 0;
  contract::TimeoutPolicy timeout;
  contract::SharedSocketProtector socket_protector;
  bool require_socket_protection = false;

  std::string debug_string() const;
};

struct Hysteria2ClientConfig {
  boost::asio::ip::udp::endpoint server_address;
  std::string server_name;
  Authentication authentication;
  std::uint64_t receive_bandwidth_bps = 0;
  std::vector<CertificatePin> pins;
  std::optional<SalamanderKey> salamander;
  contract::TimeoutPolicy timeout;
  contract::SharedSocketProtector socket_protector;
  bool require_socket_protection = false;
  // Roots of the web-PKI decision; null means the built-in set (tests inject a CA).
  std::shared_ptr<const TrustAnchors> trust_anchors;

  static Expected<Hysteria2ClientConfig, Hysteria2RuntimeError> from_endpoint(core::Hysteria2Config endpoint,
                                                                              Hysteria2RuntimeOptions options);
  Expected<void, Hysteria2RuntimeError> validate() const;
  // Hysteria2ClientConfig { ..secrets redacted, pins as a count.. }
  std::string debug_string() const;
};

// 64 hexadecimal digits, optionally as colon-separated pairs, either case.
Expected<CertificatePin, Hysteria2RuntimeError> parse_certificate_pin_sha256(std::string_view text);

// TLS and QUIC settings of one new session.
Expected<std::shared_ptr<QuicClientConfig>, Hysteria2RuntimeError> build_quic_client_config(
    const std::vector<CertificatePin>& pins, std::shared_ptr<const TrustAnchors> anchors = nullptr);

}  // namespace qc::hysteria2

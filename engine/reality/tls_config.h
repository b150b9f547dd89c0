#pragma once
// Wires REALITY into one TLS client configuration: the ClientHello customizer
// (key derivation and the Chrome 133 plan), the session-id finalizer and the
// certificate verifier. Every connection gets its own configuration, so its
// authentication key and verified flag never cross connections.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/expected.h"
#include "reality/auth.h"
#include "reality/config.h"
#include "reality/error.h"
#include "tls/client_config.h"
#include "tls/client_hello_plan.h"
#include "tls/cert_verifier.h"

namespace qc::reality {

// Trust anchors for the web-PKI check of a cover site. Empty `der_roots` with
// `system` set means the operating system's published root set.
struct RootStore {
  bool system = true;
  std::vector<tls::Bytes> der_roots;
};

// The platform's web-PKI root set (Debian's ca-certificates bundle).
RootStore public_roots();

// The key written by the customizer and read by the verifier of one connection.
struct AuthState {
  std::mutex lock;
  std::optional<AuthKey> key;
};

using VerifiedFlag = std::shared_ptr<std::atomic<bool>>;

struct RealityTlsConfig {
  std::shared_ptr<const tls::ClientConfig> config;
  VerifiedFlag verified;
};

Expected<RealityTlsConfig, RealityError> build_tls_config_with_roots(const RealityClientConfig& reality,
                                                                     RootStore roots);

class RealitySessionIdFinalizer final : public tls::FinalizesClientHello {
 public:
  RealitySessionIdFinalizer(const AuthKey& key, const ClientRandom& random, const RealityClientConfig& config)
      : key_(key), random_(random), short_id_(config.short_id), client_version_(config.client_version) {}
  ~RealitySessionIdFinalizer() override { OPENSSL_cleanse(random_.data(), random_.size()); }
  Expected<void, tls::TlsError> finalize_client_hello(tls::Bytes& message) override;
  std::string debug_string() const override { return "RealitySessionIdFinalizer([REDACTED])"; }

 private:
  AuthKey key_;
  ClientRandom random_;
  std::array<std::uint8_t, 8> short_id_;
  std::array<std::uint8_t, 3> client_version_;
};

class RealityClientHelloCustomizer final : public tls::ClientHelloCustomizer {
 public:
  RealityClientHelloCustomizer(std::shared_ptr<AuthState> state, const RealityClientConfig& config)
      : state_(std::move(state)), config_(config) {}
  Expected<std::optional<tls::ClientHelloPlan>, tls::TlsError> build_client_hello_plan(
      const tls::ClientHelloCustomizerInput& input) override;
  std::string debug_string() const override { return "RealityClientHelloCustomizer([REDACTED])"; }

 private:
  std::shared_ptr<AuthState> state_;
  RealityClientConfig config_;
};

class RealityCertificateVerifier final : public tls::CertificateVerifier {
 public:
  RealityCertificateVerifier(std::shared_ptr<AuthState> state, VerifiedFlag verified,
                             std::shared_ptr<tls::CertificateVerifier> web_pki)
      : state_(std::move(state)), verified_(std::move(verified)), web_pki_(std::move(web_pki)) {}
  Expected<void, tls::TlsError> verify_server_certificate(const std::vector<tls::Bytes>& chain,
                                                          std::string_view server_name, tls::ByteView ocsp) override;
  Expected<void, tls::TlsError> verify_tls13_signature(tls::ByteView message, tls::ByteView end_entity_der,
                                                       std::uint16_t scheme, tls::ByteView signature) override;
  std::vector<std::uint16_t> supported_schemes() const override;
  std::string debug_string() const { return "RealityCertificateVerifier([REDACTED])"; }

 private:
  std::shared_ptr<AuthState> state_;
  VerifiedFlag verified_;
  std::shared_ptr<tls::CertificateVerifier> web_pki_;
};

}  // namespace qc::reality

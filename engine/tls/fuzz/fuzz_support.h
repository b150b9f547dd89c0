/*
 * fuzz_config builds a fresh ClientConfig and wires AcceptAll in as the certificate verifier,
 * FixedPlan as the ClientHello customizer, and two ALPN names. Each fuzzer calls it once and keeps
 * the result in a function-local static.
 */
#pragma once
// Shared set-up of the TLS fuzzers: a deterministic client (fixed random,
// session id and X25519 key) whose certificate checks always pass, so the
// fuzzer reaches every parser of server-sent bytes.

#include <array>
#include <memory>

#include "tls/client_config.h"
#include "tls/codepoints.h"

namespace qc::tls::fuzzing {

inline constexpr std::array<uint8_t, 32> kClientKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Both checks return success without looking at their arguments.
struct AcceptAll : CertificateVerifier {
  Expected<void, TlsError> verify_server_certificate(const std::vector<Bytes>&, std::string_view, ByteView) override {
    return {};
  }
  Expected<void, TlsError> verify_tls13_signature(ByteView, ByteView, uint16_t, ByteView) override { return {}; }
};

// Returns the same plan on every call. It uses the kClientKey X25519 private key, with X25519 as
// the only key share and X25519 and secp256r1 as supported groups. It also sets 32 zero session-id
// bytes and a random whose first byte is 7 and whose remaining bytes are zero.
struct FixedPlan : ClientHelloCustomizer {
  Expected<std::optional<ClientHelloPlan>, TlsError> build_client_hello_plan(const ClientHelloCustomizerInput&) override {
    ClientHelloPlan p;
    p.with_fixed_x25519(FixedX25519KeyShare(kClientKey))
        .with_key_share_plan(*ClientHelloKeySharePlan::from({group::x25519}))
        .with_supported_groups(*ClientHelloSupportedGroups::from({group::x25519, group::secp256r1}))
        .with_session_id(*ClientHelloSessionId::from(Bytes(32, 0)))
        .with_random(std::array<uint8_t, 32>{7});
    return std::optional<ClientHelloPlan>(std::move(p));
  }
  std::string debug_string() const override { return "FixedPlan"; }
};

inline std::shared_ptr<ClientConfig> fuzz_config() {
  auto cfg = std::make_shared<ClientConfig>();
  cfg->verifier = std::make_shared<AcceptAll>();
  cfg->client_hello_customizer = std::make_shared<FixedPlan>();
  cfg->alpn_protocols = {"h2", "http/1.1"};
  return cfg;
}

}  // namespace qc::tls::fuzzing

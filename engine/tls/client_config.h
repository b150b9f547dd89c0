#pragma once
// The TLS client configuration: the "provider" (suites, groups), versions,
// ALPN, certificate decompressors, the certificate verifier hook and the
// optional ClientHello customizer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tls/cert_verifier.h"
#include "tls/client_hello_plan.h"

namespace qc::tls {

struct ClientConfig {
  // TLS 1.3 suites, the ones that can be negotiated.
  std::vector<uint16_t> cipher_suites{0x1302, 0x1301, 0x1303};
  // TLS 1.2 suites: offered when TLS 1.2 is enabled, never completed.
  std::vector<uint16_t> tls12_cipher_suites{0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8};
  std::vector<uint16_t> groups{4588, 29, 23, 24};  // X25519MLKEM768, X25519, secp256r1, secp384r1
  bool enable_tls13 = true;
  bool enable_tls12 = true;
  bool enable_sni = true;
  std::vector<std::string> alpn_protocols;
  std::vector<uint16_t> certificate_decompressors{2};  // brotli
  std::shared_ptr<CertificateVerifier> verifier;
  std::shared_ptr<ClientHelloCustomizer> client_hello_customizer;

  bool tls13_usable() const { return enable_tls13 && !cipher_suites.empty(); }
  bool tls12_usable() const { return enable_tls12 && !tls12_cipher_suites.empty(); }
};

}  // namespace qc::tls

#pragma once
// Emission of the first and the retried ClientHello, following the plan a
// customizer supplied (or the client's ordinary choices without one).

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/expected.h"
#include "tls/client_config.h"
#include "tls/client_hello_plan.h"
#include "tls/error.h"
#include "tls/key_shares.h"

namespace qc::tls {

struct ClientHelloDetails {
  std::vector<std::string> alpn_protocols;  // checked against the server's choice
  std::vector<uint16_t> sent_extensions;
  uint16_t extension_order_seed = 0;
  bool certificate_compression_offered = false;
  std::vector<uint16_t> cipher_suites;      // as sent
  std::vector<uint16_t> signature_schemes;  // as sent
  std::vector<uint16_t> supported_groups;   // as sent, GREASE included
};

// Per-handshake state kept from the first ClientHello to the ServerHello.
struct ClientHelloInput {
  std::optional<ClientHelloPlan> plan;
  ClientHelloDetails details;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  std::string server_name;
  bool ccs_sent = false;
  std::shared_ptr<const ClientConfig> config;

  // Calls the customizer (once), draws the random and the session id.
  static Expected<ClientHelloInput, TlsError> create(std::string server_name,
                                                     std::shared_ptr<const ClientConfig> config);
  bool tls13_offered() const;
};

struct HelloRetryInfo {
  std::optional<Bytes> cookie;
  uint16_t cipher_suite = 0;
};

// Builds, finalizes and captures one ClientHello; returns the handshake message
// (4-byte header included) exactly as it must be sent and hashed.
Expected<Bytes, TlsError> emit_client_hello(ClientHelloInput& input, const HelloRetryInfo* retry,
                                            const OfferedKeyShares* shares);

// Checks the finalizer's buffer and returns the new legacy session id.
Expected<Bytes, TlsError> finalize_client_hello(Bytes& message, FinalizesClientHello& finalizer);

}  // namespace qc::tls

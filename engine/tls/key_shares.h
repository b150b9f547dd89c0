#pragma once
// TLS 1.3 key exchanges and the key shares one ClientHello offers: X25519 from
// a fresh or a caller-fixed key, secp256r1/secp384r1, and the hybrids
// X25519MLKEM768 and X25519Kyber768Draft00 whose classical half may be fixed.

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kit/expected.h"
#include "tls/client_hello_plan.h"
#include "tls/error.h"
#include "tls/key_schedule.h"
#include "tls/wire.h"

namespace qc::tls {

class ActiveKeyExchange {
 public:
  virtual ~ActiveKeyExchange() = default;
  virtual uint16_t group() const = 0;
  virtual ByteView pub_key() const = 0;
  // (classical group, classical public key) of a hybrid.
  virtual std::optional<std::pair<uint16_t, ByteView>> hybrid_component() const { return std::nullopt; }
  virtual Expected<SecretBytes, TlsError> complete(ByteView peer) = 0;
  virtual Expected<SecretBytes, TlsError> complete_hybrid_component(ByteView peer);
  // REALITY reads the X25519 private key of the share it fixed; null otherwise.
  virtual const std::array<uint8_t, 32>* x25519_private_key() const { return nullptr; }
};

// The peer-misbehaviour error for a bad server key share.
TlsError invalid_key_share_error();

// Groups this client can run with TLS 1.3.
bool group_supported(uint16_t group);

Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_fixed_x25519(const std::array<uint8_t, 32>& key);
Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_fresh(uint16_t group);
// Hybrids around an already started classical exchange.
Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_x25519mlkem768_with_classical(
    std::unique_ptr<ActiveKeyExchange> classical);
Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_x25519kyber768draft00_with_classical(
    std::unique_ptr<ActiveKeyExchange> classical);

// SHAKE256(K' || SHA3-256(c)) truncated to 32 bytes (the Kyber768 KDF of the draft group).
std::array<uint8_t, 32> kyber_shared_secret(ByteView ciphertext, ByteView mlkem_secret);

struct OfferedKeyShares {
  std::vector<std::unique_ptr<ActiveKeyExchange>> exchanges;
  std::vector<uint16_t> groups;

  std::optional<ByteView> payload_for(uint16_t group) const;
  bool contains_group(uint16_t group) const;
  Expected<std::vector<std::pair<uint16_t, Bytes>>, TlsError> key_share_entries() const;
};

// `provider_groups`: the configuration's key-exchange groups in its order.
Expected<std::unique_ptr<ActiveKeyExchange>, TlsError> start_key_exchange_for_group(
    const std::vector<uint16_t>& provider_groups, uint16_t group, const ClientHelloPlan* plan);

Expected<OfferedKeyShares, TlsError> initial_key_shares(const std::vector<uint16_t>& provider_groups,
                                                       const ClientHelloPlan* plan);

Expected<OfferedKeyShares, TlsError> retry_key_share(const std::vector<uint16_t>& provider_groups, uint16_t group);

// Matches the server's share to an offered exchange and completes it.
Expected<SecretBytes, TlsError> complete_server_share(OfferedKeyShares& offered, uint16_t group, ByteView share);

}  // namespace qc::tls

#pragma once
// The device-bound configuration envelope ("encrypted-app-v1"). Each device
// owns a 3072-bit RSA key kept in "config-envelope-rsa-v3.pkcs8"; every
// request that may carry connection data announces the key, its id and a
// fresh nonce, and the reply's connection arrives sealed for that key:
// AES-256-GCM under a one-time content key wrapped with RSA-OAEP-SHA-256,
// bound by authenticated data to this device, this request, the platform and
// a validity period. A reply that carries a connection in the clear is refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/backend/http/service_client.h"

struct evp_pkey_st;

namespace qv::app::account {

inline constexpr std::string_view kEnvelopeAlgorithm = "rsa-oaep-256+a256gcm/v1";
inline constexpr std::string_view kEnvelopeMode = "encrypted-app-v1";
inline constexpr std::string_view kKeyFileName = "config-envelope-rsa-v3.pkcs8";

struct ConfigEncryptionBinding {
  std::shared_ptr<evp_pkey_st> key;
  std::string public_key_base64;  // standard base64 of the SubjectPublicKeyInfo DER
  std::string key_id;             // base64url of SHA-256 of that DER, 43 characters
  std::string request_nonce;      // base64url of 16 random bytes, 22 characters
};

template <typename T>
struct Opened {
  std::optional<T> value;
  std::string error;  // the user-facing failure text when there is no value
};

// Finds or creates the device key, adds the five device headers to `request`
// (after every other header), marks it to go out exactly once and returns the
// binding for its reply.
Opened<ConfigEncryptionBinding> prepare_app_config_request(http::Request& request);

// Opens one envelope, checking in a fixed order; `now_ms` is the clock.
Opened<nlohmann::json> decrypt_connection(const ConfigEncryptionBinding& binding, const nlohmann::json& envelope,
                                          const std::function<std::optional<uint64_t>()>& now_ms = {});

// Opens a successful reply: the whole reply, or its "connection" and
// "app"."connection" members; a reply without either passes unchanged.
Opened<nlohmann::json> unwrap_app_config_response(const nlohmann::json& reply, const ConfigEncryptionBinding& binding);

// The binding of a software key (tests build envelopes for it).
Opened<ConfigEncryptionBinding> binding_from_key(std::shared_ptr<evp_pkey_st> key);

}  // namespace qv::app::account

#pragma once
// The ClientHello extension block: its fields, which extensions are present and
// orderable, the planned or seeded order with GREASE extensions placed among
// them, and the wire encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/expected.h"
#include "tls/error.h"
#include "tls/wire.h"

namespace qc::tls {

struct SupportedProtocolVersions {
  uint16_t order[2] = {0, 0};
  size_t order_len = 0;  // 0 when the plan gave no versions
  bool tls13 = false;
  bool tls12 = false;
  std::optional<std::pair<size_t, uint16_t>> grease;  // (index, version)

  void encode(Bytes& out) const;
  std::string debug_string() const;
};

struct GreaseExtensionSlot {
  size_t index;
  uint16_t type;
  Bytes payload;
};

struct ClientExtensions {
  std::optional<std::string> server_name;
  bool certificate_status_request = false;
  bool signed_certificate_timestamp = false;
  std::optional<std::vector<uint16_t>> named_groups;
  bool ec_point_formats = false;
  std::optional<std::vector<uint16_t>> signature_schemes;
  std::optional<std::vector<std::string>> protocols;
  bool extended_master_secret_request = false;
  std::optional<Bytes> padding;
  std::optional<std::vector<uint16_t>> certificate_compression_algorithms;
  std::optional<Bytes> session_ticket;  // empty: a ticket request
  std::optional<SupportedProtocolVersions> supported_versions;
  std::optional<Bytes> cookie;
  std::optional<std::pair<bool, bool>> preshared_key_modes;  // (psk_dhe_ke, psk_ke)
  std::optional<std::vector<std::pair<uint16_t, Bytes>>> key_shares;
  std::optional<Bytes> renegotiation_info;

  uint16_t order_seed = 0;
  std::vector<uint16_t> contiguous_extensions;
  std::optional<std::vector<uint16_t>> custom_order;
  std::vector<GreaseExtensionSlot> grease_extensions;
  std::vector<std::pair<uint16_t, Bytes>> exact_extensions;
  std::vector<std::pair<uint16_t, Bytes>> raw_extensions;

  std::vector<uint16_t> collect_used_with_raw() const;
  // No pre_shared_key offer or managed encrypted_client_hello exists here
  // (resumption is off and ECH is only sent as an exact extension).
  bool is_final_extension(uint16_t) const { return false; }
  bool has_exact_extension(uint16_t type) const;
  std::vector<uint16_t> orderable_extension_types() const;
  Expected<void, TlsError> set_custom_order(std::vector<uint16_t> order);
  std::vector<uint16_t> used_extensions_in_encoding_order() const;
  void encode(Bytes& out) const;

 private:
  bool field_present(uint16_t type) const;
  void encode_field(uint16_t type, Bytes& out) const;
};

// Bob Jenkins' 32-bit integer hash; the default order sorts by it.
uint32_t extension_order_key(uint16_t seed, uint16_t type);

}  // namespace qc::tls

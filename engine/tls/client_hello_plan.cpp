/*
 * Validates every customizer-supplied piece of a ClientHello plan when it is built, so
 * emit_client_hello can rely on shape rules and only check values against the config. Each tag
 * struct holds one list's rules in a static check, and PlanList<Tag>::from runs that check before
 * storing the values; the explicit instantiations cover every tag. The other factories enforce
 * wire-size limits of 255 or 65535 bytes, the 32-byte session id limit, GREASE membership and
 * duplicate-free collections. On any failure they return a TlsError instead of building a value.
 */
#include "tls/client_hello_plan.h"

#include <openssl/crypto.h>

#include <set>

#include "tls/codepoints.h"

namespace qc::tls {
namespace {

using Check = std::optional<TlsError>;

// Wraps a message as a general TlsError; std::nullopt means the check passed.
Check fail(const std::string& text) { return TlsError::general(text); }

// reject_empty_and_duplicate_keys
Check empty_or_duplicate(const std::vector<uint16_t>& v, const char* name) {
  // Empty lists fail first, then the first repeated value; order is not otherwise examined.
  if (v.empty()) return fail(std::string("ClientHello ") + name + " cannot be empty");
  std::set<uint16_t> seen;
  for (uint16_t x : v)
    if (!seen.insert(x).second) return fail(std::string("ClientHello ") + name + " contains a duplicate value");
  return std::nullopt;
}

// Returns true at the first value matching p, and false for an empty list.
template <class Pred>
bool any_of(const std::vector<uint16_t>& v, Pred p) {
  for (uint16_t x : v)
    if (p(x)) return true;
  return false;
}

}  // namespace

// Cipher suites are checked only for being known here; emit_client_hello later checks them against
// the config and the offered versions.
struct CipherSuitesTag {
  static Check check(const std::vector<uint16_t>& v) {
    if (auto e = empty_or_duplicate(v, "cipher suites")) return e;
    if (any_of(v, [](uint16_t x) { return !is_known_cipher_suite(x); }))
      return fail("ClientHello cipher suites cannot contain unknown values");
    return std::nullopt;
  }
};
// Same rules as CipherSuitesTag; these values are later sent without any config check.
struct AdvertisedCipherSuitesTag {
  static Check check(const std::vector<uint16_t>& v) {
    if (auto e = empty_or_duplicate(v, "advertised cipher suites")) return e;
    if (any_of(v, [](uint16_t x) { return !is_known_cipher_suite(x); }))
      return fail("ClientHello advertised cipher suites cannot contain unknown values");
    return std::nullopt;
  }
};
// Only emptiness and duplicates are checked; groups are not required to be known.
struct KeyShareGroupsTag {
  static Check check(const std::vector<uint16_t>& v) { return empty_or_duplicate(v, "key share groups"); }
};
struct SupportedGroupsTag {
  static Check check(const std::vector<uint16_t>& v) { return empty_or_duplicate(v, "supported groups"); }
};
// 32767 entries of two bytes each is 65534, the largest even length a two-byte prefix can hold;
// emit_client_hello repeats the bound.
struct AdvertisedSupportedGroupsTag {
  static Check check(const std::vector<uint16_t>& v) {
    if (auto e = empty_or_duplicate(v, "advertised supported groups")) return e;
    if (v.size() > 32767) return fail("ClientHello advertised supported groups cannot exceed 65534 bytes");
    return std::nullopt;
  }
};
// Restricts values to TLS 1.2 and TLS 1.3, which emit_client_hello relies on when it treats any
// value other than 1.3 as 1.2.
struct SupportedVersionsTag {
  static Check check(const std::vector<uint16_t>& v) {
    if (auto e = empty_or_duplicate(v, "supported versions")) return e;
    if (any_of(v, [](uint16_t x) { return x != version::tls12 && x != version::tls13; }))
      return fail("ClientHello supported versions can only contain TLS 1.2 and TLS 1.3");
    return std::nullopt;
  }
};
// Values may be anything, including unknown versions; only the count and duplicates are limited,
// and 127 entries keep the length within one byte.
struct AdvertisedSupportedVersionsTag {
  static Check check(const std::vector<uint16_t>& v) {
    if (auto e = empty_or_duplicate(v, "advertised supported versions")) return e;
    if (v.size() > 127) return fail("ClientHello advertised supported versions cannot exceed 254 bytes");
    return std::nullopt;
  }
};
// Only emptiness and unknown schemes are rejected; this check does not look for repeats.
struct SignatureAlgorithmsTag {
  static Check check(const std::vector<uint16_t>& v) {
    if (v.empty()) return fail("ClientHello signature algorithms cannot be empty");
    if (any_of(v, [](uint16_t x) { return !is_known_signature_scheme(x); }))
      return fail("ClientHello signature algorithms cannot contain unknown values");
    return std::nullopt;
  }
};
struct CertificateCompressionTag {
  static Check check(const std::vector<uint16_t>& v) {
    if (auto e = empty_or_duplicate(v, "certificate compression algorithms")) return e;
    if (any_of(v, [](uint16_t x) { return !is_known_compression_algorithm(x); }))
      return fail("ClientHello certificate compression algorithms cannot contain unknown values");
    return std::nullopt;
  }
};
// An empty list is accepted and disables nothing. Unknown types are refused here, while
// emit_client_hello ignores known types it has no case for.
struct ExtensionPlanTag {
  static Check check(const std::vector<uint16_t>& v) {
    std::set<uint16_t> seen;
    for (uint16_t x : v) {
      if (!seen.insert(x).second) return fail("ClientHello extension plan contains a duplicate disabled extension");
      if (!is_known_extension_type(x)) return fail("ClientHello extension plan cannot disable unknown extensions");
    }
    return std::nullopt;
  }
};
// Empty lists and unknown types pass; emit_client_hello drops types that are not in the block.
struct ExtensionOrderTag {
  static Check check(const std::vector<uint16_t>& v) {
    std::set<uint16_t> seen;
    for (uint16_t x : v)
      if (!seen.insert(x).second) return fail("ClientHello extension order contains a duplicate extension");
    return std::nullopt;
  }
};

// Runs Tag::check on the values before they are stored, so every PlanList that exists has passed
// its tag's rules.
template <class Tag>
Expected<PlanList<Tag>, TlsError> PlanList<Tag>::from(std::vector<uint16_t> values) {
  if (auto e = Tag::check(values)) return unexpected(std::move(*e));
  PlanList list;
  list.values_ = std::move(values);
  return list;
}

// Instantiated here because from is defined in this file rather than in the header.
template class PlanList<CipherSuitesTag>;
template class PlanList<AdvertisedCipherSuitesTag>;
template class PlanList<KeyShareGroupsTag>;
template class PlanList<SupportedGroupsTag>;
template class PlanList<AdvertisedSupportedGroupsTag>;
template class PlanList<SupportedVersionsTag>;
template class PlanList<AdvertisedSupportedVersionsTag>;
template class PlanList<SignatureAlgorithmsTag>;
template class PlanList<CertificateCompressionTag>;
template class PlanList<ExtensionPlanTag>;
template class PlanList<ExtensionOrderTag>;

// Empty ids are allowed; emit then sends an empty legacy session id.
Expected<ClientHelloSessionId, TlsError> ClientHelloSessionId::from(Bytes id) {
  if (id.size() > 32) return unexpected(TlsError::general("ClientHello session id cannot exceed 32 bytes"));
  ClientHelloSessionId s;
  s.id_ = std::move(id);
  return s;
}

// An empty list is allowed, which emit_client_hello takes as removing the ALPN extension. Each
// name must be unique and 1 to 255 bytes long, matching the one-byte length in front of each
// protocol name.
Expected<ClientHelloAlpnProtocols, TlsError> ClientHelloAlpnProtocols::from(std::vector<std::string> names) {
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (n.empty()) return unexpected(TlsError::general("ClientHello ALPN protocol name cannot be empty"));
    if (n.size() > 255) return unexpected(TlsError::general("ClientHello ALPN protocol name cannot exceed 255 bytes"));
    if (!seen.insert(n).second)
      return unexpected(TlsError::general("ClientHello ALPN protocols contain a duplicate value"));
  }
  ClientHelloAlpnProtocols a;
  a.names_ = std::move(names);
  return a;
}

// No position is set, so apply_raw_key_share_plan appends the entry.
Expected<ClientHelloRawKeyShare, TlsError> ClientHelloRawKeyShare::create(uint16_t group, Bytes payload) {
  if (payload.empty()) return unexpected(TlsError::general("ClientHello raw key share payload cannot be empty"));
  if (payload.size() > 65535)
    return unexpected(TlsError::general("ClientHello raw key share payload cannot exceed 65535 bytes"));
  return ClientHelloRawKeyShare{group, std::move(payload), std::nullopt};
}

// Same checks as create, and a failure is returned unchanged; the position is set only on success.
// Its range is checked later against the key share list.
Expected<ClientHelloRawKeyShare, TlsError> ClientHelloRawKeyShare::create_at(size_t position, uint16_t group,
                                                                         Bytes payload) {
  auto s = create(group, std::move(payload));
  if (s) s->position = position;
  return s;
}

// Only types the library does not know and that are not GREASE values are accepted, so raw
// extensions never overlap the managed ones.
Expected<ClientHelloRawExtension, TlsError> ClientHelloRawExtension::create(uint16_t type, Bytes payload) {
  if (payload.size() > 65535)
    return unexpected(TlsError::general("ClientHello raw extension payload cannot exceed 65535 bytes"));
  if (is_known_extension_type(type)) return unexpected(TlsError::general("ClientHello raw extension type must be unknown"));
  if (is_grease(type)) return unexpected(TlsError::general("ClientHello raw extension type cannot be a GREASE value"));
  return ClientHelloRawExtension{type, std::move(payload)};
}

// The opposite rule from raw extensions: the type must be known. pre_shared_key is refused here
// and again when payloads are merged.
Expected<ClientHelloExactExtension, TlsError> ClientHelloExactExtension::create(uint16_t type, Bytes payload) {
  if (payload.size() > 65535)
    return unexpected(TlsError::general("ClientHello exact extension payload cannot exceed 65535 bytes"));
  if (is_grease(type)) return unexpected(TlsError::general("ClientHello exact extension type cannot be a GREASE value"));
  if (type == ext::pre_shared_key)
    return unexpected(TlsError::general("ClientHello exact extension type cannot be pre_shared_key"));
  if (!is_known_extension_type(type)) return unexpected(TlsError::general("ClientHello exact extension type must be known"));
  return ClientHelloExactExtension{type, std::move(payload)};
}

// Rejects an empty list and duplicate keys, a pattern the next two factories share. Duplicate
// groups are also refused at merge time, where the offered shares are included.
Expected<ClientHelloRawKeyShares, TlsError> ClientHelloRawKeyShares::from(std::vector<ClientHelloRawKeyShare> e) {
  if (e.empty()) return unexpected(TlsError::general("ClientHello raw key shares cannot be empty"));
  std::set<uint16_t> seen;
  for (const auto& x : e)
    if (!seen.insert(x.group).second)
      return unexpected(TlsError::general("ClientHello raw key shares contain a duplicate group"));
  ClientHelloRawKeyShares r;
  r.entries_ = std::move(e);
  return r;
}

Expected<ClientHelloRawExtensions, TlsError> ClientHelloRawExtensions::from(std::vector<ClientHelloRawExtension> e) {
  if (e.empty()) return unexpected(TlsError::general("ClientHello raw extensions cannot be empty"));
  std::set<uint16_t> seen;
  for (const auto& x : e)
    if (!seen.insert(x.type).second)
      return unexpected(TlsError::general("ClientHello raw extensions contain a duplicate extension"));
  ClientHelloRawExtensions r;
  r.entries_ = std::move(e);
  return r;
}

Expected<ClientHelloExactExtensions, TlsError> ClientHelloExactExtensions::from(
    std::vector<ClientHelloExactExtension> e) {
  if (e.empty()) return unexpected(TlsError::general("ClientHello exact extensions cannot be empty"));
  std::set<uint16_t> seen;
  for (const auto& x : e)
    if (!seen.insert(x.type).second)
      return unexpected(TlsError::general("ClientHello exact extensions contain a duplicate extension"));
  ClientHelloExactExtensions r;
  r.entries_ = std::move(e);
  return r;
}

// The position is not checked here; it is validated against the extension list when the plan is
// applied.
Expected<ClientHelloGreaseExtension, TlsError> ClientHelloGreaseExtension::create(uint16_t value, size_t position,
                                                                               Bytes payload) {
  if (!is_grease(value))
    return unexpected(TlsError::general("ClientHello GREASE extension value must be an RFC 8701 reserved value"));
  if (payload.size() > 65535)
    return unexpected(TlsError::general("ClientHello GREASE extension payload cannot exceed 65535 bytes"));
  return ClientHelloGreaseExtension{value, position, std::move(payload)};
}

// The single value is reused for every list position and by with_extension_position.
Expected<ClientHelloGreasePlan, TlsError> ClientHelloGreasePlan::create(uint16_t value) {
  if (!is_grease(value)) return unexpected(TlsError::general("ClientHello GREASE value must be an RFC 8701 reserved value"));
  ClientHelloGreasePlan p;
  p.value = value;
  return p;
}

// Takes the plan by value and returns a changed copy; a second extension with the same GREASE
// value fails.
Expected<ClientHelloGreasePlan, TlsError> ClientHelloGreasePlan::with_extension(ClientHelloGreasePlan plan,
                                                                             ClientHelloGreaseExtension e) {
  for (const auto& x : plan.extensions)
    if (x.value == e.value)
      return unexpected(TlsError::general("ClientHello GREASE extensions contain a duplicate extension"));
  plan.extensions.push_back(std::move(e));
  return plan;
}

// Replaces any extension using the plan's own value with one at the given position and an empty
// payload, keeping the other extensions in order. Returns *this for chaining and cannot fail.
ClientHelloGreasePlan& ClientHelloGreasePlan::with_extension_position(size_t position) {
  std::vector<ClientHelloGreaseExtension> kept;
  for (auto& x : extensions)
    if (x.value != value) kept.push_back(std::move(x));
  kept.push_back(ClientHelloGreaseExtension{value, position, {}});
  extensions = std::move(kept);
  return *this;
}

// Sizes up to 65535 fit the 16-bit field; larger ones fail instead of being truncated.
Expected<ClientHelloPaddingPlan, TlsError> ClientHelloPaddingPlan::fixed(uint32_t size) {
  if (size > 65535) return unexpected(TlsError::general("ClientHello padding size cannot exceed 65535 bytes"));
  ClientHelloPaddingPlan p;
  p.kind_ = Kind::fixed;
  p.size_ = uint16_t(size);
  return p;
}

// The size is the target total length of the handshake message, 4-byte header included, as
// measured by emit_client_hello's probe encoding.
Expected<ClientHelloPaddingPlan, TlsError> ClientHelloPaddingPlan::pad_to_handshake_size(uint32_t size) {
  if (size > 65535) return unexpected(TlsError::general("ClientHello padding size cannot exceed 65535 bytes"));
  ClientHelloPaddingPlan p;
  p.kind_ = Kind::pad_to_handshake_size;
  p.size_ = uint16_t(size);
  return p;
}

FixedX25519KeyShare::FixedX25519KeyShare(const std::array<uint8_t, 32>& k) : key_(k) {}
FixedX25519KeyShare::FixedX25519KeyShare(const FixedX25519KeyShare&) = default;
FixedX25519KeyShare& FixedX25519KeyShare::operator=(const FixedX25519KeyShare&) = default;
// The private key bytes are wiped with OPENSSL_cleanse when each object is destroyed; copies made
// by the defaulted copy operations each hold and wipe their own key.
FixedX25519KeyShare::~FixedX25519KeyShare() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Replaces any earlier observer and returns *this for chaining.
FixedX25519KeyShare& FixedX25519KeyShare::with_observer(std::shared_ptr<FixedX25519PublicKeyObserver> o) {
  observer_ = std::move(o);
  return *this;
}

// Never prints the key, only whether an observer is set.
std::string FixedX25519KeyShare::debug_string() const {
  return std::string("FixedX25519KeyShare { private_key: \"<redacted>\", observer_present: ") +
         (observer_ ? "true" : "false") + " }";
}

}  // namespace qc::tls

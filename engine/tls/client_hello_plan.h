/*
 * Declares the pieces a ClientHelloCustomizer assembles into a ClientHelloPlan, along with the
 * callback interfaces a plan can carry. Each list or byte component is built only through a static
 * factory that returns Expected<..., TlsError>. Each component keeps its data private behind a
 * read-only accessor, so any instance that exists came through its factory. ClientHelloPlan holds
 * every component as a std::optional, or a shared_ptr where null means absent, and offers
 * chainable with_ setters. The customizer receives a ClientHelloCustomizerInput and returns a
 * plan, std::nullopt or an error; the observer, finalizer and capture hooks are then reached
 * through the plan's fields.
 */
#pragma once
// The ClientHello plan: a validated description of the whole first ClientHello
// that a customizer in the client configuration hands the TLS client, and the
// hooks the client calls while it emits the hello.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/expected.h"
#include "tls/error.h"
#include "tls/wire.h"

namespace qc::tls {

// Only declared here, because the header needs nothing but a pointer to it, in
// ClientHelloCustomizerInput::provider.
struct ClientConfig;

// ---- list components: immutable once made through `from` -------------------

template <class Tag>
class PlanList {
 public:
  // The sole way to build a list: it takes the vector by value and yields either the list or a
  // TlsError, and since values_ has no setter the list cannot change afterwards.
  static Expected<PlanList, TlsError> from(std::vector<uint16_t> values);
  const std::vector<uint16_t>& values() const { return values_; }

 private:
  std::vector<uint16_t> values_;
};

// These tag structs are never defined; they serve only as template arguments, so each alias below
// is its own type and, for example, a supported-groups list cannot be passed where a key-share
// plan is expected.
struct CipherSuitesTag;
struct AdvertisedCipherSuitesTag;
struct KeyShareGroupsTag;
struct SupportedGroupsTag;
struct AdvertisedSupportedGroupsTag;
struct SupportedVersionsTag;
struct AdvertisedSupportedVersionsTag;
struct SignatureAlgorithmsTag;
struct CertificateCompressionTag;
struct ExtensionPlanTag;
struct ExtensionOrderTag;

using ClientHelloCipherSuites = PlanList<CipherSuitesTag>;
using ClientHelloAdvertisedCipherSuites = PlanList<AdvertisedCipherSuitesTag>;
using ClientHelloKeySharePlan = PlanList<KeyShareGroupsTag>;
using ClientHelloSupportedGroups = PlanList<SupportedGroupsTag>;
using ClientHelloAdvertisedSupportedGroups = PlanList<AdvertisedSupportedGroupsTag>;
using ClientHelloSupportedVersions = PlanList<SupportedVersionsTag>;
using ClientHelloAdvertisedSupportedVersions = PlanList<AdvertisedSupportedVersionsTag>;
using ClientHelloSignatureAlgorithms = PlanList<SignatureAlgorithmsTag>;
using ClientHelloCertificateCompressionAlgorithms = PlanList<CertificateCompressionTag>;
// Extension types to leave out.
using ClientHelloExtensionPlan = PlanList<ExtensionPlanTag>;
using ClientHelloExtensionOrder = PlanList<ExtensionOrderTag>;

class ClientHelloSessionId {
 public:
  // Same pattern as PlanList: the factory is the only way in, and bytes() gives read-only access.
  static Expected<ClientHelloSessionId, TlsError> from(Bytes id);
  const Bytes& bytes() const { return id_; }

 private:
  Bytes id_;
};

class ClientHelloAlpnProtocols {
 public:
  static Expected<ClientHelloAlpnProtocols, TlsError> from(std::vector<std::string> names);
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

struct ClientHelloRawKeyShare {
  uint16_t group = 0;
  Bytes payload;
  // create has no position parameter while create_at takes one first; since the field is optional,
  // an entry may carry no position at all.
  std::optional<size_t> position;
  static Expected<ClientHelloRawKeyShare, TlsError> create(uint16_t group, Bytes payload);
  static Expected<ClientHelloRawKeyShare, TlsError> create_at(size_t position, uint16_t group, Bytes payload);
};

struct ClientHelloRawExtension {
  uint16_t type = 0;
  Bytes payload;
  static Expected<ClientHelloRawExtension, TlsError> create(uint16_t type, Bytes payload);
};

// Same fields and factory shape as ClientHelloRawExtension, but a distinct type, so a plan keeps
// the two in separate lists, exact_extensions and raw_extensions.
struct ClientHelloExactExtension {
  uint16_t type = 0;
  Bytes payload;
  static Expected<ClientHelloExactExtension, TlsError> create(uint16_t type, Bytes payload);
};

// The three wrappers below hold vectors of the entry types above and, like PlanList, accept them
// only through from.
class ClientHelloRawKeyShares {
 public:
  static Expected<ClientHelloRawKeyShares, TlsError> from(std::vector<ClientHelloRawKeyShare> entries);
  const std::vector<ClientHelloRawKeyShare>& entries() const { return entries_; }

 private:
  std::vector<ClientHelloRawKeyShare> entries_;
};

class ClientHelloRawExtensions {
 public:
  static Expected<ClientHelloRawExtensions, TlsError> from(std::vector<ClientHelloRawExtension> entries);
  const std::vector<ClientHelloRawExtension>& entries() const { return entries_; }

 private:
  std::vector<ClientHelloRawExtension> entries_;
};

class ClientHelloExactExtensions {
 public:
  static Expected<ClientHelloExactExtensions, TlsError> from(std::vector<ClientHelloExactExtension> entries);
  const std::vector<ClientHelloExactExtension>& entries() const { return entries_; }

 private:
  std::vector<ClientHelloExactExtension> entries_;
};

// Here position is a plain size_t, unlike the optional position of ClientHelloRawKeyShare, so
// every GREASE extension carries one.
struct ClientHelloGreaseExtension {
  uint16_t value = 0;
  size_t position = 0;
  Bytes payload;
  static Expected<ClientHelloGreaseExtension, TlsError> create(uint16_t value, size_t position, Bytes payload);
};

class ClientHelloGreasePlan {
 public:
  // Takes only the GREASE value; positions and extensions are added afterwards through the setters
  // and with_extension.
  static Expected<ClientHelloGreasePlan, TlsError> create(uint16_t value);
  // Fails (and drops the plan) when an extension with the same value is present.
  static Expected<ClientHelloGreasePlan, TlsError> with_extension(ClientHelloGreasePlan plan,
                                                                 ClientHelloGreaseExtension extension);
  // Returns the plan for chaining like the inline setters below, which just store the position, so
  // calls can be written as plan.with_cipher_suite_position(0).with_key_share_position(1).
  ClientHelloGreasePlan& with_extension_position(size_t position);
  ClientHelloGreasePlan& with_cipher_suite_position(size_t p) { cipher_suite_position = p; return *this; }
  ClientHelloGreasePlan& with_supported_version_position(size_t p) { supported_version_position = p; return *this; }
  ClientHelloGreasePlan& with_supported_group_position(size_t p) { supported_group_position = p; return *this; }
  ClientHelloGreasePlan& with_key_share_position(size_t p) { key_share_position = p; return *this; }

  // These fields are public, so code may assign them directly instead of using the setters; an
  // empty optional means no position was given for that list.
  uint16_t value = 0;
  std::optional<size_t> cipher_suite_position;
  std::optional<size_t> supported_version_position;
  std::optional<size_t> supported_group_position;
  std::optional<size_t> key_share_position;
  std::vector<ClientHelloGreaseExtension> extensions;
};

class ClientHelloPaddingPlan {
 public:
  // The mode is chosen by which factory is called; kind_ starts as fixed.
  enum class Kind { fixed, pad_to_handshake_size };
  static Expected<ClientHelloPaddingPlan, TlsError> fixed(uint32_t size);
  // Both factories take a 32-bit size, but the stored size_ and size() are only 16 bits wide, so
  // at most 65535 can be held.
  static Expected<ClientHelloPaddingPlan, TlsError> pad_to_handshake_size(uint32_t size);
  Kind kind() const { return kind_; }
  uint16_t size() const { return size_; }

 private:
  Kind kind_ = Kind::fixed;
  uint16_t size_ = 0;
};

// Three independent flags, all false by default; the plan holds this struct as an optional, so an
// absent struct and one with every flag false are distinct states.
struct ClientHelloEmptyExtensions {
  bool renegotiation_info = false;
  bool session_ticket = false;
  bool signed_certificate_timestamp = false;
};

// ---- hooks -------------------------------------------------------------------

class FixedX25519PublicKeyObserver {
 public:
  virtual ~FixedX25519PublicKeyObserver() = default;
  // Returns Expected<void, TlsError>, so an observer can report a failure back instead of only
  // receiving the key.
  virtual Expected<void, TlsError> observe_public_key(ByteView public_key) = 0;
};

class FinalizesClientHello {
 public:
  virtual ~FinalizesClientHello() = default;
  // `message` is a copy of the encoded ClientHello handshake message; only the
  // legacy session id bytes may be changed.
  virtual Expected<void, TlsError> finalize_client_hello(Bytes& message) = 0;
  virtual std::string debug_string() const = 0;
};

// Unlike the finalizer, which gets a mutable Bytes&, this hook receives a read-only ByteView of
// the message.
class ClientHelloCapture {
 public:
  virtual ~ClientHelloCapture() = default;
  virtual Expected<void, TlsError> capture_client_hello(ByteView message) = 0;
};

// A caller-chosen X25519 private key reused by the X25519 and hybrid shares.
class FixedX25519KeyShare {
 public:
  // Takes only the 32-byte private key; an observer is attached afterwards through with_observer,
  // which returns the share so calls can chain.
  explicit FixedX25519KeyShare(const std::array<uint8_t, 32>& private_key);
  FixedX25519KeyShare(const FixedX25519KeyShare&);
  FixedX25519KeyShare& operator=(const FixedX25519KeyShare&);
  ~FixedX25519KeyShare();
  FixedX25519KeyShare& with_observer(std::shared_ptr<FixedX25519PublicKeyObserver> observer);
  const std::array<uint8_t, 32>& private_key() const { return key_; }
  const std::shared_ptr<FixedX25519PublicKeyObserver>& observer() const { return observer_; }
  // FixedX25519KeyShare { private_key: "<redacted>", observer_present: ... }
  std::string debug_string() const;

 private:
  std::array<uint8_t, 32> key_;
  // Held by shared_ptr, so the observer stays alive as long as any holder, such as a copy of this
  // share, keeps a reference.
  std::shared_ptr<FixedX25519PublicKeyObserver> observer_;
};

// ---- the plan ----------------------------------------------------------------

struct ClientHelloPlan {
  // Each field starts empty (a disengaged optional or a null shared_ptr); each with_ setter below
  // fills exactly one field and returns *this so calls chain.
  std::optional<FixedX25519KeyShare> fixed_x25519;
  std::optional<ClientHelloGreasePlan> grease;
  std::optional<ClientHelloSessionId> session_id;
  std::optional<ClientHelloExtensionOrder> extension_order;
  std::optional<ClientHelloExtensionPlan> disabled_extensions;
  std::optional<ClientHelloAlpnProtocols> alpn_protocols;
  std::optional<ClientHelloCipherSuites> cipher_suites;
  std::optional<ClientHelloAdvertisedCipherSuites> advertised_cipher_suites;
  std::optional<ClientHelloSupportedVersions> supported_versions;
  std::optional<ClientHelloAdvertisedSupportedVersions> advertised_supported_versions;
  std::optional<ClientHelloSupportedGroups> supported_groups;
  std::optional<ClientHelloAdvertisedSupportedGroups> advertised_supported_groups;
  std::optional<ClientHelloKeySharePlan> key_share_plan;
  std::optional<ClientHelloRawKeyShares> raw_key_shares;
  std::optional<ClientHelloSignatureAlgorithms> signature_algorithms;
  std::optional<ClientHelloCertificateCompressionAlgorithms> certificate_compression;
  std::optional<ClientHelloExactExtensions> exact_extensions;
  std::optional<ClientHelloRawExtensions> raw_extensions;
  std::shared_ptr<ClientHelloCapture> capture;
  std::shared_ptr<FinalizesClientHello> finalizer;
  std::optional<ClientHelloPaddingPlan> padding;
  std::optional<std::array<uint8_t, 32>> random;
  std::optional<ClientHelloEmptyExtensions> empty_extensions;

  ClientHelloPlan& with_fixed_x25519(FixedX25519KeyShare v) { fixed_x25519 = std::move(v); return *this; }
  ClientHelloPlan& with_grease(ClientHelloGreasePlan v) { grease = std::move(v); return *this; }
  ClientHelloPlan& with_session_id(ClientHelloSessionId v) { session_id = std::move(v); return *this; }
  ClientHelloPlan& with_extension_order(ClientHelloExtensionOrder v) { extension_order = std::move(v); return *this; }
  // Mind the name: with_extensions fills disabled_extensions, the list of extension types to leave
  // out, not a list of extensions to add.
  ClientHelloPlan& with_extensions(ClientHelloExtensionPlan v) { disabled_extensions = std::move(v); return *this; }
  ClientHelloPlan& with_alpn_protocols(ClientHelloAlpnProtocols v) { alpn_protocols = std::move(v); return *this; }
  ClientHelloPlan& with_cipher_suites(ClientHelloCipherSuites v) { cipher_suites = std::move(v); return *this; }
  ClientHelloPlan& with_advertised_cipher_suites(ClientHelloAdvertisedCipherSuites v) {
    advertised_cipher_suites = std::move(v);
    return *this;
  }
  ClientHelloPlan& with_supported_versions(ClientHelloSupportedVersions v) { supported_versions = std::move(v); return *this; }
  ClientHelloPlan& with_advertised_supported_versions(ClientHelloAdvertisedSupportedVersions v) {
    advertised_supported_versions = std::move(v);
    return *this;
  }
  ClientHelloPlan& with_supported_groups(ClientHelloSupportedGroups v) { supported_groups = std::move(v); return *this; }
  ClientHelloPlan& with_advertised_supported_groups(ClientHelloAdvertisedSupportedGroups v) {
    advertised_supported_groups = std::move(v);
    return *this;
  }
  ClientHelloPlan& with_key_share_plan(ClientHelloKeySharePlan v) { key_share_plan = std::move(v); return *this; }
  ClientHelloPlan& with_raw_key_shares(ClientHelloRawKeyShares v) { raw_key_shares = std::move(v); return *this; }
  ClientHelloPlan& with_signature_algorithms(ClientHelloSignatureAlgorithms v) {
    signature_algorithms = std::move(v);
    return *this;
  }
  ClientHelloPlan& with_certificate_compression_algorithms(ClientHelloCertificateCompressionAlgorithms v) {
    certificate_compression = std::move(v);
    return *this;
  }
  ClientHelloPlan& with_exact_extensions(ClientHelloExactExtensions v) { exact_extensions = std::move(v); return *this; }
  ClientHelloPlan& with_raw_extensions(ClientHelloRawExtensions v) { raw_extensions = std::move(v); return *this; }
  ClientHelloPlan& with_capture(std::shared_ptr<ClientHelloCapture> v) { capture = std::move(v); return *this; }
  ClientHelloPlan& with_finalizer(std::shared_ptr<FinalizesClientHello> v) { finalizer = std::move(v); return *this; }
  // These three are copied rather than moved: padding and empty_extensions are small value types,
  // and random is taken by const reference.
  ClientHelloPlan& with_padding(ClientHelloPaddingPlan v) { padding = v; return *this; }
  ClientHelloPlan& with_random(const std::array<uint8_t, 32>& v) { random = v; return *this; }
  ClientHelloPlan& with_empty_extensions(ClientHelloEmptyExtensions v) { empty_extensions = v; return *this; }
};

// What a customizer is shown.
struct ClientHelloCustomizerInput {
  // Everything a customizer sees to shape its plan; build_client_hello_plan receives this by const
  // reference, so the customizer cannot change it.
  std::string server_name;
  std::vector<std::string> alpn_protocols;
  std::vector<uint16_t> protocol_versions;  // TLS 1.3 first
  // Non-owning and null by default, so a customizer has to check it before reading suites or
  // groups through it.
  const ClientConfig* provider = nullptr;   // suites, groups
  bool quic = false;
};

class ClientHelloCustomizer {
 public:
  virtual ~ClientHelloCustomizer() = default;
  // A plan, no plan (std::nullopt: the ordinary hello), or an error.
  virtual Expected<std::optional<ClientHelloPlan>, TlsError> build_client_hello_plan(
      const ClientHelloCustomizerInput& input) = 0;
  // Returns a text description of the customizer; FixedPlan in the fuzz support returns its own
  // name.
  virtual std::string debug_string() const = 0;
};

}  // namespace qc::tls

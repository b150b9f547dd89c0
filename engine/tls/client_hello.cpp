/*
 * Builds the wire bytes of a TLS ClientHello handshake message from a per-handshake
 * ClientHelloInput and an optional customizer plan. ClientHelloInput::create draws the random and
 * legacy session id and calls the customizer once. emit_client_hello then runs for the first hello
 * and for any retry: it checks each plan field against the ClientConfig, fills a ClientExtensions
 * block in a fixed sequence, places GREASE, ordering and padding, and encodes the result. The
 * message may then pass through finalize_client_hello, which lets a finalizer rewrite only the
 * legacy session id, and then to a capture hook. What was sent is stored in the input's details
 * for checking the server's reply.
 */
#include "tls/client_hello.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "kit/big_endian.h"
#include "tls/cipher_suite.h"
#include "tls/client_extensions.h"
#include "tls/codepoints.h"

namespace qc::tls {
namespace {

// Random-generation failures map to the random_failed kind and an internal_error alert.
TlsError random_failed() { return TlsError{TlsErrorKind::random_failed, kRandomFailed, alert::internal_error}; }
// Linear membership test used for every config and plan lookup below.
bool has(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Decides whether a host name may go in server_name: it must be non-empty and parse as neither an
// IPv4 nor an IPv6 literal, so an IP literal is never sent as SNI. The 16-byte buffer is large
// enough for an IPv6 address.
bool is_dns_name(const std::string& name) {
  unsigned char buf[16];
  return !name.empty() && inet_pton(AF_INET, name.c_str(), buf) != 1 && inet_pton(AF_INET6, name.c_str(), buf) != 1;
}

// Appends one exact extension payload, refusing a second entry for the same type and refusing
// pre_shared_key. Emit calls it first for advertised supported_versions, then for advertised
// supported_groups, then for the plan's exact list. A plan exact entry for either of those types
// therefore fails when the matching advertised list is also set.
Expected<void, TlsError> add_exact_extension_payload(std::vector<std::pair<uint16_t, Bytes>>& list, uint16_t type,
                                                     Bytes payload) {
  for (const auto& e : list)
    if (e.first == type) return unexpected(TlsError::general("ClientHello exact extensions contain a duplicate extension"));
  if (type == ext::pre_shared_key)
    return unexpected(TlsError::general("ClientHello exact extension type cannot be pre_shared_key"));
  list.emplace_back(type, std::move(payload));
  return {};
}

// Merges the plan's raw key shares into the key_share list already built from the offered shares.
// Entries are handled in plan order, and each position indexes the list as changed by earlier
// inserts; a position equal to the current size appends. A group already present, whether offered
// or raw, is rejected.
Expected<void, TlsError> apply_raw_key_share_plan(const ClientHelloPlan& plan, ClientExtensions& block) {
  if (!plan.raw_key_shares) return {};
  if (!block.key_shares) return unexpected(TlsError::general("ClientHello raw key shares require a key_share extension"));
  auto& list = *block.key_shares;
  for (const auto& share : plan.raw_key_shares->entries()) {
    if (std::any_of(list.begin(), list.end(), [&](auto& e) { return e.first == share.group; }))
      return unexpected(TlsError::general("ClientHello raw key shares contain a duplicate group"));
    if (share.position) {
      if (*share.position > list.size())
        return unexpected(TlsError::general("ClientHello raw key share position is out of range"));
      list.insert(list.begin() + long(*share.position), {share.group, share.payload});
    } else {
      list.emplace_back(share.group, share.payload);
    }
  }
  return {};
}

// A fixed padding plan sets that many zero bytes. The handshake-size kind leaves an empty
// placeholder that emit_client_hello resizes after a probe encoding.
void apply_padding_plan(const ClientHelloPlan& plan, ClientExtensions& block) {
  if (!plan.padding) return;
  block.padding = plan.padding->kind() == ClientHelloPaddingPlan::Kind::fixed ? Bytes(plan.padding->size(), 0) : Bytes{};
}

// kept is the plan's order filtered to extension types present in the block. map[i] is how many
// kept types come before plan position i, with one extra entry for the end.
struct PlannedExtensionOrder {
  std::vector<uint16_t> kept;
  std::vector<size_t> map;  // n + 1 entries
};

// Example: order {A, B, C} with only A and C present gives kept {A, C} and map {0, 1, 1, 2}. A
// GREASE extension placed at plan position 2 then lands at kept index 1, just before C. Types
// absent from the block are dropped from the order rather than rejected.
PlannedExtensionOrder plan_order(const std::vector<uint16_t>& order, const ClientExtensions& block) {
  auto present = block.orderable_extension_types();
  PlannedExtensionOrder p;
  for (uint16_t t : order) {
    p.map.push_back(p.kept.size());
    if (has(present, t)) p.kept.push_back(t);
  }
  p.map.push_back(p.kept.size());
  return p;
}

// Inserts the plan's single GREASE value into each list it names. Every position may equal the
// list's length to append; larger values fail. Cipher suites, supported groups and key shares get
// the value inserted directly, while supported_versions only records the position and value for
// its encoder. This needs the block's final contents, so it runs after all raw, exact and padding
// changes.
Expected<void, TlsError> apply_grease_plan(const ClientHelloPlan& plan, ClientExtensions& block,
                                           std::vector<uint16_t>& suites, const PlannedExtensionOrder* order) {
  if (!plan.grease) return {};
  const auto& g = *plan.grease;
  auto oor = [](const char* what) {
    return unexpected(TlsError::general(std::string("ClientHello GREASE position is out of range for ") + what));
  };
  if (g.cipher_suite_position) {
    if (*g.cipher_suite_position > suites.size()) return oor("cipher suites");
    suites.insert(suites.begin() + long(*g.cipher_suite_position), g.value);
  }
  if (g.supported_version_position) {
    if (!block.supported_versions)
      return unexpected(TlsError::general("ClientHello GREASE supported_version requires a supported_versions extension"));
    // The bound is order_len, the count of versions taken from the plan, not the tls12/tls13
    // flags.
    if (*g.supported_version_position > block.supported_versions->order_len) return oor("supported versions");
    block.supported_versions->grease = std::make_pair(*g.supported_version_position, g.value);
  }
  if (g.supported_group_position) {
    if (!block.named_groups)
      return unexpected(TlsError::general("ClientHello GREASE supported_group requires a supported_groups extension"));
    if (*g.supported_group_position > block.named_groups->size()) return oor("supported groups");
    block.named_groups->insert(block.named_groups->begin() + long(*g.supported_group_position), g.value);
  }
  if (g.key_share_position) {
    if (!block.key_shares)
      return unexpected(TlsError::general("ClientHello GREASE key_share requires a key_share extension"));
    if (*g.key_share_position > block.key_shares->size()) return oor("key shares");
    // The GREASE key share carries the payload Bytes{0} rather than real key material.
    block.key_shares->insert(block.key_shares->begin() + long(*g.key_share_position), {g.value, Bytes{0}});
  }
  // With a planned order, positions index that order (0 through n) and are translated through map.
  // Otherwise they index the block's orderable extension types directly.
  for (const auto& e : g.extensions) {
    if (order) {
      if (e.position >= order->map.size()) return oor("extensions");
      block.grease_extensions.push_back({order->map[e.position], e.value, e.payload});
    } else {
      if (e.position > block.orderable_extension_types().size()) return oor("extensions");
      block.grease_extensions.push_back({e.position, e.value, e.payload});
    }
  }
  return {};
}

// Writes the handshake header with a 3-byte length that close() fills once the body is complete.
// The body is legacy version 0x0303, the 32-byte random, the session id with a one-byte length,
// the suites with a two-byte length in bytes, one compression method of value 0, then the
// extensions the block writes straight into out. The session id length is cast to one byte; create
// and finalize_client_hello keep it at 32 bytes or fewer.
void encode_client_hello(const ClientHelloInput& in, ByteView session_id, const std::vector<uint16_t>& suites,
                         const ClientExtensions& block, Bytes& out) {
  WireWriter w(out);
  w.u8(handshake_type::client_hello);
  auto body = w.open(3);
  w.u16(0x0303);
  w.bytes(in.random);
  w.u8(uint8_t(session_id.size()));
  w.bytes(session_id);
  w.u16(uint16_t(suites.size() * 2));
  for (uint16_t s : suites) w.u16(s);
  w.u8(1);
  w.u8(0);
  block.encode(out);
  w.close(body);
}

}  // namespace

// A plan's supported_versions list takes precedence over what the config allows.
bool ClientHelloInput::tls13_offered() const {
  if (plan && plan->supported_versions) return has(plan->supported_versions->values(), version::tls13);
  return config->tls13_usable();
}

// A 32-byte random legacy session id is drawn only when the config can use TLS 1.3; otherwise it
// starts empty. The extension order seed is two random bytes read big-endian. The customizer sees
// the server name, the ALPN list and the usable versions with TLS 1.3 first, and its failure
// aborts creation.
Expected<ClientHelloInput, TlsError> ClientHelloInput::create(std::string server_name,
                                                            std::shared_ptr<const ClientConfig> config) {
  ClientHelloInput in;
  in.server_name = std::move(server_name);
  in.config = config;
  if (config->tls13_usable()) {
    in.session_id.resize(32);
    if (RAND_bytes(in.session_id.data(), 32) != 1) return unexpected(random_failed());
  }
  in.details.alpn_protocols = config->alpn_protocols;
  uint8_t seed[2];
  if (RAND_bytes(seed, 2) != 1) return unexpected(random_failed());
  in.details.extension_order_seed = kit::load_be16(seed);
  if (config->client_hello_customizer) {
    ClientHelloCustomizerInput ci;
    ci.server_name = in.server_name;
    ci.alpn_protocols = config->alpn_protocols;
    if (config->tls13_usable()) ci.protocol_versions.push_back(version::tls13);
    if (config->tls12_usable()) ci.protocol_versions.push_back(version::tls12);
    ci.provider = config.get();
    auto plan = config->client_hello_customizer->build_client_hello_plan(ci);
    if (!plan) return unexpected(std::move(plan.error()));
    in.plan = std::move(*plan);
  }
  // The random is always drawn, even when the plan then overwrites it with its own.
  if (RAND_bytes(in.random.data(), 32) != 1) return unexpected(random_failed());
  if (in.plan && in.plan->random) in.random = *in.plan->random;
  // A plan session id replaces the drawn one, even when the plan's id is empty; one over 32 bytes
  // fails.
  if (in.plan && in.plan->session_id) {
    if (in.plan->session_id->bytes().size() > 32) return unexpected(TlsError::general("invalid ClientHello session id"));
    in.session_id = in.plan->session_id->bytes();
  }
  return in;
}

// Each stage checks the plan's value against the config and fails on anything the config cannot
// honour; without a plan the config's own lists are used. in.details is overwritten with what this
// call sends, so on a retry it reflects the second hello. retry supplies a cookie and shares
// supplies key_share entries; with null shares no key_share extension is built.
Expected<Bytes, TlsError> emit_client_hello(ClientHelloInput& in, const HelloRetryInfo* retry,
                                            const OfferedKeyShares* shares) {
  const ClientConfig& cfg = *in.config;
  const ClientHelloPlan* plan = in.plan ? &*in.plan : nullptr;
  auto general = [](const char* t) { return unexpected(TlsError::general(t)); };

  // 1. Versions.
  bool tls13 = cfg.tls13_usable(), tls12 = cfg.tls12_usable();
  SupportedProtocolVersions versions;
  // With a plan version list, only listed versions count as offered, in plan order. Any value
  // other than TLS 1.3 is treated as TLS 1.2, which SupportedVersionsTag's check makes the only
  // other possibility.
  if (plan && plan->supported_versions) {
    tls13 = tls12 = false;
    for (uint16_t v : plan->supported_versions->values()) {
      bool ok = v == version::tls13 ? cfg.tls13_usable() : cfg.tls12_usable();
      if (!ok) return general("ClientHello supported version is not enabled by this config");
      (v == version::tls13 ? tls13 : tls12) = true;
      versions.order[versions.order_len++] = v;
    }
  }
  versions.tls13 = tls13;
  versions.tls12 = tls12;

  // 2. Groups.
  std::vector<uint16_t> groups;
  if (plan && plan->supported_groups) {
    for (uint16_t g : plan->supported_groups->values()) {
      // The two hybrid groups are offered only alongside TLS 1.3. A plan naming one when TLS 1.3
      // is not offered fails, while the config path skips it.
      bool usable = has(cfg.groups, g) && group_supported(g) &&
                    (tls13 || (g != group::x25519mlkem768 && g != group::x25519kyber768draft00));
      if (!usable) return general("ClientHello supported group is not supported by this config");
      groups.push_back(g);
    }
  } else {
    for (uint16_t g : cfg.groups)
      if (group_supported(g) && (tls13 || (g != group::x25519mlkem768 && g != group::x25519kyber768draft00)))
        groups.push_back(g);
  }

  // 3. Signature algorithms.
  std::vector<uint16_t> verifier_schemes =
      cfg.verifier ? cfg.verifier->supported_schemes() : default_signature_schemes();
  std::vector<uint16_t> schemes;
  // Plan schemes must all appear in the verifier's list, or in the defaults when there is no
  // verifier; order and selection come from the plan.
  if (plan && plan->signature_algorithms) {
    for (uint16_t s : plan->signature_algorithms->values()) {
      if (!has(verifier_schemes, s)) return general("ClientHello signature algorithm is not supported by this config");
      schemes.push_back(s);
    }
  } else {
    schemes = verifier_schemes;
  }

  // 4-10. The ordinary block.
  ClientExtensions block;
  block.named_groups = groups;
  block.supported_versions = versions;
  block.signature_schemes = schemes;
  block.extended_master_secret_request = true;
  block.certificate_status_request = true;
  if (!cfg.alpn_protocols.empty()) block.protocols = cfg.alpn_protocols;
  // ec_point_formats is sent whenever any group is configured or chosen.
  block.ec_point_formats = !groups.empty() || !cfg.groups.empty();
  if (cfg.enable_sni && is_dns_name(in.server_name)) block.server_name = in.server_name;
  if (shares) {
    auto entries = shares->key_share_entries();
    if (!entries) return unexpected(entries.error());
    block.key_shares = std::move(*entries);
  }
  if (retry && retry->cookie) block.cookie = *retry->cookie;
  // Reset so a retried hello never inherits the previous call's flag.
  in.details.certificate_compression_offered = false;
  if (tls13) {
    block.preshared_key_modes = std::make_pair(true, false);
    // Plan algorithms must all be configured decompressors. Without a plan, the whole decompressor
    // list is offered if it is non-empty.
    if (plan && plan->certificate_compression) {
      for (uint16_t a : plan->certificate_compression->values())
        if (!has(cfg.certificate_decompressors, a))
          return general("ClientHello certificate compression algorithm is not supported by this config");
      block.certificate_compression_algorithms = plan->certificate_compression->values();
    } else if (!cfg.certificate_decompressors.empty()) {
      block.certificate_compression_algorithms = cfg.certificate_decompressors;
    }
    in.details.certificate_compression_offered = block.certificate_compression_algorithms.has_value();
  } else if (plan && plan->certificate_compression) {
    return general("ClientHello certificate compression requires TLS 1.3 support");
  }
  // 16.
  block.order_seed = in.details.extension_order_seed;

  // 17. Cipher suites.
  std::vector<uint16_t> suites;
  // The two suite lists are exclusive. Advertised suites are sent as given with no config check,
  // while cipher_suites entries must be configured for an offered version.
  if (plan && plan->cipher_suites && plan->advertised_cipher_suites)
    return general("ClientHello cannot set both cipher suites and advertised cipher suites");
  if (plan && plan->advertised_cipher_suites) {
    suites = plan->advertised_cipher_suites->values();
  } else if (plan && plan->cipher_suites) {
    for (uint16_t s : plan->cipher_suites->values()) {
      // 0x00ff needs TLS 1.2 to be offered and is otherwise exempt from the config lists; the
      // default path appends it after the TLS 1.2 suites.
      if (s == 0x00ff) {
        if (!tls12) return general("ClientHello cipher suite is not usable for the supported versions");
      } else {
        bool ok = (tls13 && has(cfg.cipher_suites, s)) || (tls12 && has(cfg.tls12_cipher_suites, s));
        if (!ok) return general("ClientHello cipher suite is not supported by this config");
      }
      suites.push_back(s);
    }
  } else {
    if (tls13) suites = cfg.cipher_suites;
    if (tls12) {
      suites.insert(suites.end(), cfg.tls12_cipher_suites.begin(), cfg.tls12_cipher_suites.end());
      suites.push_back(0x00ff);
    }
  }

  // 18. ALPN override.
  in.details.alpn_protocols = cfg.alpn_protocols;
  // An empty plan name list removes the ALPN extension and records no protocols, so none are
  // expected back.
  if (plan && plan->alpn_protocols) {
    const auto& names = plan->alpn_protocols->names();
    if (names.empty())
      block.protocols.reset();
    else
      block.protocols = names;
    in.details.alpn_protocols = names;
  }

  // 19. Extensions left out.
  if (plan && plan->disabled_extensions) {
    // Removal runs after the ordinary block is built. Types with no state here and unknown types
    // are ignored, and supported_groups is removable only when TLS 1.3 is not offered.
    // signature_algorithms, supported_versions, key_share and the QUIC and ECH types always cause
    // an error.
    for (uint16_t t : plan->disabled_extensions->values()) {
      switch (t) {
        case ext::server_name: block.server_name.reset(); break;
        case ext::status_request: block.certificate_status_request = false; break;
        case ext::ec_point_formats: block.ec_point_formats = false; break;
        case ext::padding: block.padding.reset(); break;
        case ext::session_ticket: block.session_ticket.reset(); break;
        case ext::cookie: block.cookie.reset(); break;
        case ext::renegotiation_info: block.renegotiation_info.reset(); break;
        case ext::client_certificate_type:
        case ext::server_certificate_type:
        case ext::certificate_authorities:
        case ext::pre_shared_key:  // no PSK offer is ever made (resumption is off)
        case ext::early_data:
          break;
        case ext::supported_groups:
          if (tls13) return general("ClientHello extension plan cannot disable a required extension");
          block.named_groups.reset();
          break;
        case ext::signature_algorithms:
        case ext::supported_versions:
        case ext::key_share:
          return general("ClientHello extension plan cannot disable a required extension");
        case ext::alpn:
          block.protocols.reset();
          in.details.alpn_protocols.clear();
          break;
        case ext::extended_master_secret: block.extended_master_secret_request = false; break;
        case ext::compress_certificate:
          block.certificate_compression_algorithms.reset();
          in.details.certificate_compression_offered = false;
          break;
        case ext::psk_key_exchange_modes: block.preshared_key_modes.reset(); break;
        case ext::quic_transport_parameters:
        case ext::quic_transport_parameters_draft:
        case ext::encrypted_client_hello:
        case ext::ech_outer_extensions:
          return general("ClientHello extension plan cannot disable a managed extension");
        default:
          break;
      }
    }
  }
  // 20. Empty extensions win over removals.
  if (plan && plan->empty_extensions) {
    // Applied after the removals, so an extension that is both disabled and requested empty is
    // still sent empty.
    if (plan->empty_extensions->renegotiation_info) block.renegotiation_info = Bytes{};
    if (plan->empty_extensions->session_ticket) block.session_ticket = Bytes{};
    if (plan->empty_extensions->signed_certificate_timestamp) block.signed_certificate_timestamp = true;
  }
  if (plan) {
    // 21.
    if (plan->raw_extensions)
      for (const auto& e : plan->raw_extensions->entries()) block.raw_extensions.emplace_back(e.type, e.payload);
    // 22, 23.
    if (plan->advertised_supported_versions) {
      // The payload is a one-byte length followed by two-byte values, so two versions give a
      // length byte of 4 and then four bytes. The 127-entry limit keeps that length within one
      // byte.
      const auto& v = plan->advertised_supported_versions->values();
      if (v.size() > 127) return general("ClientHello advertised supported versions cannot exceed 254 bytes");
      Bytes p{uint8_t(v.size() * 2)};
      for (uint16_t x : v) {
        p.push_back(uint8_t(x >> 8));
        p.push_back(uint8_t(x));
      }
      if (auto r = add_exact_extension_payload(block.exact_extensions, ext::supported_versions, std::move(p)); !r)
        return unexpected(r.error());
    }
    if (plan->advertised_supported_groups) {
      const auto& v = plan->advertised_supported_groups->values();
      if (v.size() >= 32768) return general("ClientHello advertised supported groups cannot exceed 65534 bytes");
      // Same shape with a two-byte length prefix; fewer than 32768 entries keeps twice the count
      // within 65534.
      Bytes p{uint8_t((v.size() * 2) >> 8), uint8_t(v.size() * 2)};
      for (uint16_t x : v) {
        p.push_back(uint8_t(x >> 8));
        p.push_back(uint8_t(x));
      }
      if (auto r = add_exact_extension_payload(block.exact_extensions, ext::supported_groups, std::move(p)); !r)
        return unexpected(r.error());
    }
    // 24.
    if (plan->exact_extensions)
      for (const auto& e : plan->exact_extensions->entries())
        if (auto r = add_exact_extension_payload(block.exact_extensions, e.type, e.payload); !r)
          return unexpected(r.error());
    // 25.
    if (auto r = apply_raw_key_share_plan(*plan, block); !r) return unexpected(r.error());
    // Fixed padding is set here; handshake-size padding is finished only after ordering and
    // GREASE.
    apply_padding_plan(*plan, block);
  }
  // 26, 27.
  std::optional<PlannedExtensionOrder> order;
  // Computed after every extension is in place, so kept reflects the final block. It comes before
  // GREASE so GREASE positions can be mapped through it.
  if (plan && plan->extension_order) order = plan_order(plan->extension_order->values(), block);
  if (plan)
    if (auto r = apply_grease_plan(*plan, block, suites, order ? &*order : nullptr); !r) return unexpected(r.error());
  // 29.
  if (order)
    if (auto r = block.set_custom_order(order->kept); !r) return unexpected(r.error());

  // 32. Padding to a handshake size.
  if (plan && plan->padding && plan->padding->kind() == ClientHelloPaddingPlan::Kind::pad_to_handshake_size) {
    block.padding = Bytes{};
    Bytes probe;
    encode_client_hello(in, in.session_id, suites, block, probe);
    size_t target = plan->padding->size();
    if (probe.size() < target) block.padding = Bytes(target - probe.size(), 0);
  }
  // 33.
  in.details.sent_extensions = block.collect_used_with_raw();
  in.details.cipher_suites = suites;
  in.details.signature_schemes = block.signature_schemes ? *block.signature_schemes : std::vector<uint16_t>{};
  in.details.supported_groups = block.named_groups ? *block.named_groups : std::vector<uint16_t>{};

  // 35.
  Bytes message;
  encode_client_hello(in, in.session_id, suites, block, message);
  // The 24-bit header length cannot exceed 0xFFFFFF, so a longer body is rejected.
  if (message.size() - 4 > 0xFFFFFF) return general("encoded ClientHello is too long");

  // 36, 37.
  if (plan && plan->finalizer) {
    auto sid = finalize_client_hello(message, *plan->finalizer);
    if (!sid) return unexpected(sid.error());
    in.session_id = std::move(*sid);
  }
  if (plan && plan->capture)
    if (auto r = plan->capture->capture_client_hello(message); !r) return unexpected(r.error());
  return message;
}

// Works on a copy so message stays intact when any check fails. Offset 38 holds the session id
// length, after 1 type byte, 3 length bytes, 2 version bytes and 32 random bytes, so 39 bytes are
// the minimum. The copy must keep the same size, the first 39 bytes and everything after the id;
// with n = 32, only bytes 39 to 70 may differ. The returned id is taken from the finalized copy.
Expected<Bytes, TlsError> finalize_client_hello(Bytes& message, FinalizesClientHello& finalizer) {
  auto general = [](const char* t) { return unexpected(TlsError::general(t)); };
  if (message.size() < 39) return general("encoded ClientHello is too short for legacy session id");
  if (message[0] != handshake_type::client_hello)
    return general("ClientHello finalizer must receive a ClientHello handshake message");
  size_t declared = kit::load_be24(&message[1]);
  if (declared + 4 != message.size()) return general("encoded ClientHello length header is inconsistent");
  size_t n = message[38];
  if (n > 32) return general("encoded ClientHello legacy session id is too long");
  if (message.size() < 39 + n) return general("encoded ClientHello legacy session id is truncated");
  Bytes copy = message;
  if (auto r = finalizer.finalize_client_hello(copy); !r) return unexpected(r.error());
  if (copy.size() != message.size()) return general("ClientHello finalizer must preserve ClientHello length");
  if (!std::equal(copy.begin(), copy.begin() + 39, message.begin()) ||
      !std::equal(copy.begin() + long(39 + n), copy.end(), message.begin() + long(39 + n)))
    return general("ClientHello finalizer may only change legacy session id bytes");
  Bytes sid(copy.begin() + 39, copy.begin() + long(39 + n));
  message = std::move(copy);
  return sid;
}

}  // namespace qc::tls

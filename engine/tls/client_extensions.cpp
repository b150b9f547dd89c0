/*
 * Encodes the ClientHello extensions block from a ClientExtensions value. Typed fields, exact and
 * raw byte extensions, GREASE entries and contiguous types decide what is sent. Present types are
 * collected in a fixed order, final and contiguous types are set aside, and the rest are ordered
 * either by custom_order or by a seeded hash. GREASE entries are slotted in by index and
 * contiguous types appended at the end. encode then writes each type with its body, taken from the
 * first source that has it.
 */
#include "tls/client_extensions.h"

#include <algorithm>

#include "tls/codepoints.h"

namespace qc::tls {

namespace {
// The fixed order in which present fields are collected.
constexpr uint16_t kFieldOrder[] = {
    ext::server_name,      ext::status_request,  ext::signed_certificate_timestamp,
    ext::supported_groups, ext::ec_point_formats, ext::signature_algorithms,
    ext::alpn,             ext::extended_master_secret, ext::padding,
    ext::compress_certificate, ext::session_ticket, ext::supported_versions,
    ext::cookie,           ext::psk_key_exchange_modes, ext::key_share,
    ext::renegotiation_info,
};
}  // namespace

// When order_len is non-zero the explicit order replaces the tls13 and tls12 flags. GREASE is
// inserted at index grease->first only if that index is no greater than the list size. With tls13,
// tls12 and GREASE at 0 the list is [grease, 0x0304, 0x0303] and the length byte is 6.
void SupportedProtocolVersions::encode(Bytes& out) const {
  std::vector<uint16_t> list;
  if (order_len > 0) {
    list.assign(order, order + order_len);
  } else {
    if (tls13) list.push_back(0x0304);
    if (tls12) list.push_back(0x0303);
  }
  if (grease && grease->first <= list.size()) list.insert(list.begin() + long(grease->first), grease->second);
  WireWriter w(out);
  w.u8(uint8_t(list.size() * 2));
  for (uint16_t v : list) w.u16(v);
}

// Shows only the first two order slots, whatever order_len is, and prints grease as Some((index,
// value)) or None.
std::string SupportedProtocolVersions::debug_string() const {
  std::string s = "SupportedProtocolVersions { tls13: " + std::string(tls13 ? "true" : "false") +
                  ", tls12: " + (tls12 ? "true" : "false") + ", order: [" + std::to_string(order[0]) + ", " +
                  std::to_string(order[1]) + "], order_len: " + std::to_string(order_len) + ", grease: ";
  s += grease ? "Some((" + std::to_string(grease->first) + ", " + std::to_string(grease->second) + "))" : "None";
  return s + " }";
}

// Flag extensions report their bool, and the others count as present when their optional holds a
// value. Any type outside kFieldOrder is never a field.
bool ClientExtensions::field_present(uint16_t t) const {
  switch (t) {
    case ext::server_name: return server_name.has_value();
    case ext::status_request: return certificate_status_request;
    case ext::signed_certificate_timestamp: return signed_certificate_timestamp;
    case ext::supported_groups: return named_groups.has_value();
    case ext::ec_point_formats: return ec_point_formats;
    case ext::signature_algorithms: return signature_schemes.has_value();
    case ext::alpn: return protocols.has_value();
    case ext::extended_master_secret: return extended_master_secret_request;
    case ext::padding: return padding.has_value();
    case ext::compress_certificate: return certificate_compression_algorithms.has_value();
    case ext::session_ticket: return session_ticket.has_value();
    case ext::supported_versions: return supported_versions.has_value();
    case ext::cookie: return cookie.has_value();
    case ext::psk_key_exchange_modes: return preshared_key_modes.has_value();
    case ext::key_share: return key_shares.has_value();
    case ext::renegotiation_info: return renegotiation_info.has_value();
    default: return false;
  }
}

// Exact extensions are added only if their type is not already listed, so an exact entry can
// replace a field's body under the same type. Raw types are appended with no duplicate check.
std::vector<uint16_t> ClientExtensions::collect_used_with_raw() const {
  std::vector<uint16_t> out;
  for (uint16_t t : kFieldOrder)
    if (field_present(t)) out.push_back(t);
  for (const auto& [t, _] : exact_extensions)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  for (const auto& [t, _] : raw_extensions) out.push_back(t);
  return out;
}

bool ClientExtensions::has_exact_extension(uint16_t type) const {
  return std::any_of(exact_extensions.begin(), exact_extensions.end(),
                     [&](const auto& e) { return e.first == type; });
}

// Final types and contiguous types are left out of the set that can be reordered.
std::vector<uint16_t> ClientExtensions::orderable_extension_types() const {
  std::vector<uint16_t> out;
  for (uint16_t t : collect_used_with_raw())
    if (!is_final_extension(t) &&
        std::find(contiguous_extensions.begin(), contiguous_extensions.end(), t) == contiguous_extensions.end())
      out.push_back(t);
  return out;
}

// Compares sorted copies, so the order must contain each orderable type exactly as often as it
// appears. On a mismatch custom_order stays unchanged.
Expected<void, TlsError> ClientExtensions::set_custom_order(std::vector<uint16_t> order) {
  auto have = orderable_extension_types();
  auto want = order;
  std::sort(have.begin(), have.end());
  std::sort(want.begin(), want.end());
  if (have != want)
    return unexpected(
        TlsError::general("ClientHello extension order must contain every non-final emitted extension exactly once"));
  custom_order = std::move(order);
  return {};
}

// A fixed integer mix of seed and type into a 32-bit key, so the same seed always yields the same
// order.
uint32_t extension_order_key(uint16_t seed, uint16_t type) {
  uint32_t x = (uint32_t(seed) << 16) + type;
  x = x + 0x7ED55D16u + (x << 12);
  x = (x ^ 0xC761C23Cu) ^ (x >> 19);
  x = x + 0x165667B1u + (x << 5);
  x = (x + 0xD3A2646Cu) ^ (x << 9);
  x = x + 0xFD7046C5u + (x << 3);
  x = (x ^ 0xB55A4F09u) ^ (x >> 16);
  return x;
}

// stable_sort keeps collection order for equal keys. GREASE entries with index i go just before
// base[i], index base.size() places them after the last entry, and larger indexes are never
// emitted. For base [a, b] and GREASE at 0 and 2 the result is [g0, a, b, g2, then the contiguous
// types].
std::vector<uint16_t> ClientExtensions::used_extensions_in_encoding_order() const {
  std::vector<uint16_t> base;
  if (custom_order) {
    base = *custom_order;
  } else {
    base = orderable_extension_types();
    std::stable_sort(base.begin(), base.end(), [&](uint16_t a, uint16_t b) {
      return extension_order_key(order_seed, a) < extension_order_key(order_seed, b);
    });
  }
  std::vector<uint16_t> out;
  for (size_t i = 0; i <= base.size(); ++i) {
    for (const auto& g : grease_extensions)
      if (g.index == i) out.push_back(g.type);
    if (i < base.size()) out.push_back(base[i]);
  }
  out.insert(out.end(), contiguous_extensions.begin(), contiguous_extensions.end());
  return out;
}

// Writes only a typed extension's body, and each case dereferences its optional, so it must be
// called only for present fields.
void ClientExtensions::encode_field(uint16_t t, Bytes& out) const {
  WireWriter w(out);
  switch (t) {
    case ext::server_name: {
      auto list = w.open(2);
      w.u8(0);  // host_name
      w.u16(uint16_t(server_name->size()));
      w.bytes({reinterpret_cast<const uint8_t*>(server_name->data()), server_name->size()});
      w.close(list);
      break;
    }
    case ext::status_request:
      w.u8(1);  // OCSP, no responder ids, no request extensions
      w.u16(0);
      w.u16(0);
      break;
    case ext::supported_groups:
    case ext::signature_algorithms: {
      // Both lists share one encoding: a 2-byte byte count, then 2-byte values.
      const auto& v = t == ext::supported_groups ? *named_groups : *signature_schemes;
      w.u16(uint16_t(v.size() * 2));
      for (uint16_t x : v) w.u16(x);
      break;
    }
    case ext::ec_point_formats:
      w.u8(1);
      w.u8(0);
      break;
    case ext::alpn: {
      auto list = w.open(2);
      for (const auto& p : *protocols) {
        w.u8(uint8_t(p.size()));
        w.bytes({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
      }
      w.close(list);
      break;
    }
    case ext::padding: w.bytes(*padding); break;
    case ext::compress_certificate:
      w.u8(uint8_t(certificate_compression_algorithms->size() * 2));
      for (uint16_t x : *certificate_compression_algorithms) w.u16(x);
      break;
    case ext::session_ticket: w.bytes(*session_ticket); break;
    case ext::supported_versions: supported_versions->encode(out); break;
    case ext::cookie:
      w.u16(uint16_t(cookie->size()));
      w.bytes(*cookie);
      break;
    case ext::psk_key_exchange_modes: {
      auto list = w.open(1);
      // first adds mode 1 and second adds mode 0, in that order, inside a 1-byte list length.
      if (preshared_key_modes->first) w.u8(1);
      if (preshared_key_modes->second) w.u8(0);
      w.close(list);
      break;
    }
    case ext::key_share: {
      auto list = w.open(2);
      for (const auto& [g, p] : *key_shares) {
        w.u16(g);
        w.u16(uint16_t(p.size()));
        w.bytes(p);
      }
      w.close(list);
      break;
    }
    case ext::renegotiation_info:
      w.u8(uint8_t(renegotiation_info->size()));
      w.bytes(*renegotiation_info);
      break;
    // Flag extensions and any unknown type get an empty body.
    default:  // flag extensions: signed_certificate_timestamp, extended_master_secret
      break;
  }
}

// An empty order writes nothing, not even the 2-byte block length. When a type has several
// sources, the GREASE payload wins, then the exact bytes, then the raw bytes, then the typed
// field.
void ClientExtensions::encode(Bytes& out) const {
  auto order = used_extensions_in_encoding_order();
  if (order.empty()) return;
  WireWriter w(out);
  auto block = w.open(2);
  for (uint16_t t : order) {
    w.u16(t);
    auto body = w.open(2);
    auto g = std::find_if(grease_extensions.begin(), grease_extensions.end(), [&](auto& e) { return e.type == t; });
    auto x = std::find_if(exact_extensions.begin(), exact_extensions.end(), [&](auto& e) { return e.first == t; });
    auto r = std::find_if(raw_extensions.begin(), raw_extensions.end(), [&](auto& e) { return e.first == t; });
    if (g != grease_extensions.end())
      w.bytes(g->payload);
    else if (x != exact_extensions.end())
      w.bytes(x->second);
    else if (r != raw_extensions.end())
      w.bytes(r->second);
    else
      encode_field(t, out);
    w.close(body);
  }
  w.close(block);
}

}  // namespace qc::tls

/*
 * Serializes VLESS request headers byte by byte and parses the server's response prefix. Both
 * header forms share one prefix: version, user id, length-prefixed addons and command. The TCP
 * form then adds a big-endian port, an address type byte and the address, while the mux form stops
 * after the command. decode_response_prefix is meant to be called again on the whole growing
 * buffer until it reports Complete.
 */
#include "vless/request.h"

#include <cassert>
#include <ostream>

namespace qc::vless {
namespace {

// Bytes the address itself takes, excluding the type byte. A domain adds its one length byte, so
// "a.io" takes 5.
std::size_t address_size(const contract::Host& host) {
  switch (host.kind()) {
    case contract::Host::Kind::Ipv4: return 4;
    case contract::Host::Kind::Domain: return 1 + host.domain().size();
    case contract::Host::Kind::Ipv6: return 16;
  }
  return 0;
}

void append_prefix(std::vector<std::uint8_t>& out, const UserId& id, std::span<const std::uint8_t> addons,
                   std::uint8_t command) {
  out.push_back(kVlessVersion);
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.push_back(static_cast<std::uint8_t>(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  out.push_back(command);
}

}  // namespace

std::vector<std::uint8_t> TcpRequestHeader::encode_with_addons(std::span<const std::uint8_t> addons) const {
  assert(addons.size() <= 255);
  const contract::Host& host = destination.host();
  std::vector<std::uint8_t> out;
  // 19 covers version, the 16-byte id, the addons length and the command; 3 covers the port and
  // address type. With Vision addons and IPv4: 19 + 18 + 3 + 4 = 44.
  out.reserve(19 + addons.size() + 3 + address_size(host));
  append_prefix(out, user_id, addons, kVlessCommandTcp);
  // The port goes high byte first: 443 becomes 0x01, 0xBB.
  out.push_back(static_cast<std::uint8_t>(destination.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(destination.port()));
  switch (host.kind()) {
    case contract::Host::Kind::Ipv4:
      out.push_back(kVlessAddressIpv4);
      out.insert(out.end(), host.ipv4_octets().begin(), host.ipv4_octets().end());
      break;
    case contract::Host::Kind::Domain:
      // A Host name is at most 253 bytes, so its length fits the one byte.
      out.push_back(kVlessAddressDomain);
      out.push_back(static_cast<std::uint8_t>(host.domain().size()));
      out.insert(out.end(), host.domain().begin(), host.domain().end());
      break;
    case contract::Host::Kind::Ipv6:
      out.push_back(kVlessAddressIpv6);
      out.insert(out.end(), host.ipv6_octets().begin(), host.ipv6_octets().end());
      break;
  }
  return out;
}

std::vector<std::uint8_t> MuxRequestHeader::encode_vision() const {
  std::vector<std::uint8_t> out;
  out.reserve(19 + sizeof(kVisionAddons));
  append_prefix(out, user_id, kVisionAddons, kVlessCommandMux);
  return out;
}

std::vector<std::uint8_t> RequestHeader::encode_vision() const {
  if (const auto* tcp = std::get_if<TcpRequestHeader>(&form)) return tcp->encode_vision();
  return std::get<MuxRequestHeader>(form).encode_vision();
}

std::ostream& operator<<(std::ostream& out, const TcpRequestHeader& header) {
  return out << "TcpRequestHeader { user_id: " << header.user_id
             << ", destination: " << header.destination.debug_string() << " }";
}

std::ostream& operator<<(std::ostream& out, const MuxRequestHeader& header) {
  return out << "MuxRequestHeader { user_id: " << header.user_id << " }";
}

// For example, {0, 3, a, b} gives NeedMore{5}, while {0, 3, a, b, c, d} gives addons {a, b, c} and
// remaining {d}. A wrong first byte fails at once, even when it is the only byte.
Expected<ResponsePrefix, VlessWireError> decode_response_prefix(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ResponsePrefix{ResponsePrefix::NeedMore{1}};
  if (bytes[0] != kVlessVersion) return unexpected(VlessWireError::ResponseVersionMismatch);
  if (bytes.size() == 1) return ResponsePrefix{ResponsePrefix::NeedMore{2}};
  std::size_t total = 2 + std::size_t{bytes[1]};
  if (bytes.size() < total) return ResponsePrefix{ResponsePrefix::NeedMore{total}};
  return ResponsePrefix{ResponsePrefix::Complete{bytes.subspan(2, bytes[1]), bytes.subspan(total)}};
}

}  // namespace qc::vless

/*
 * Parses, classifies and prints IP and socket addresses, and hashes the 4-tuple that keys the
 * connection table.
 */
#include "netstack/address.h"

#include <arpa/inet.h>

#include "kit/big_endian.h"

namespace qc::netstack {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view need not be; buf has room for
  // either family.
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return v4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return v6(buf);
  return std::nullopt;
}

bool IpAddr::is_unicast() const {
  if (is_v4()) {
    const uint32_t v = kit::load_be32(bytes.data());
    return v != 0 && v != 0xffffffffu && (bytes[0] < 224 || bytes[0] > 239);
  }
  // A leading 0xff byte marks IPv6 multicast; otherwise any non-zero byte makes it unicast, so
  // only :: is rejected.
  if (bytes[0] == 0xff) return false;
  for (size_t i = 0; i < 16; ++i)
    if (bytes[i] != 0) return true;
  return false;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

size_t FourTupleHash::operator()(const FourTuple& t) const noexcept {
  // FNV-1a over the significant bytes; the table is bounded, so a simple mix is enough.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  // Only size() bytes are mixed, matching operator==, so the unused tail of an IPv4 address cannot
  // split equal tuples.
  mix(t.client.ip.bytes.data(), t.client.ip.size());
  mix(t.local.ip.bytes.data(), t.local.ip.size());
  const uint8_t ports[4] = {uint8_t(t.client.port >> 8), uint8_t(t.client.port), uint8_t(t.local.port >> 8),
                            uint8_t(t.local.port)};
  mix(ports, 4);
  return size_t(h);
}

}  // namespace qc::netstack

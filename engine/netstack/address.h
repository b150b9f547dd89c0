#pragma once
// IP addresses, socket addresses and the 4-tuple that names one TCP connection.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::netstack {

enum class IpFamily : uint8_t { V4 = 4, V6 = 6 };

// An IPv4 or IPv6 address; IPv4 uses the first four bytes of `bytes`.
struct IpAddr {
  IpFamily family = IpFamily::V4;
  std::array<uint8_t, 16> bytes{};

  static IpAddr v4(const uint8_t* b) {
    IpAddr a;
    a.family = IpFamily::V4;
    std::memcpy(a.bytes.data(), b, 4);
    return a;
  }
  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t raw[4] = {a, b, c, d};
    return v4(raw);
  }
  static IpAddr v6(const uint8_t* b) {
    IpAddr a;
    a.family = IpFamily::V6;
    std::memcpy(a.bytes.data(), b, 16);
    return a;
  }
  // Parses dotted IPv4 or textual IPv6; nullopt for anything else.
  static std::optional<IpAddr> parse(std::string_view text);

  bool is_v4() const { return family == IpFamily::V4; }
  size_t size() const { return is_v4() ? 4 : 16; }
  // Multicast, broadcast or unspecified: never answered with a reset.
  bool is_unicast() const;
  std::string to_string() const;

  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), a.size()) == 0;
  }
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  std::string to_string() const;  // "1.2.3.4:80" or "[::1]:80"
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// One TCP connection as the client opened it: `client` sent the SYN to `local`
// (any destination the client chose; this end answers as that address).
struct FourTuple {
  SocketAddr client;
  SocketAddr local;
  friend bool operator==(const FourTuple&, const FourTuple&) = default;
};

struct FourTupleHash {
  size_t operator()(const FourTuple& t) const noexcept;
};

}  // namespace qc::netstack

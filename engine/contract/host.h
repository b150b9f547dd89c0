#pragma once
// The target host of a flow: an IPv4 address, a domain name or an IPv6
// address. Immutable value; a domain name inside a Host always satisfies the
// parse rules and is lower-case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "contract/errors.h"
#include "kit/expected.h"

namespace qc::contract {

class Host {
 public:
  enum class Kind : std::uint8_t { Ipv4, Domain, Ipv6 };
  using Ipv4Bytes = std::array<std::uint8_t, 4>;
  using Ipv6Bytes = std::array<std::uint8_t, 16>;

  // Text to Host: trims Unicode white space, accepts an IP literal (optionally
  // in brackets) or a plain ASCII name of at most 253 bytes; else InvalidHost.
  static Expected<Host, NetworkContractError> parse(std::string_view text);
  // Address hosts need no validation.
  static Host ipv4(Ipv4Bytes octets) noexcept;
  static Host ipv6(Ipv6Bytes octets) noexcept;
  // IPv4 stays IPv4, IPv6 (IPv4-mapped included) stays IPv6; the scope is lost.
  static Host from_address(const boost::asio::ip::address& address);

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool is_ipv4() const noexcept { return kind() == Kind::Ipv4; }
  bool is_domain() const noexcept { return kind() == Kind::Domain; }
  bool is_ipv6() const noexcept { return kind() == Kind::Ipv6; }
  // Accessors; each requires the matching kind.
  const Ipv4Bytes& ipv4_octets() const { return std::get<0>(value_); }
  const std::string& domain() const { return std::get<1>(value_); }
  const Ipv6Bytes& ipv6_octets() const { return std::get<2>(value_); }
  // The address of an address host, absent for a domain name.
  std::optional<boost::asio::ip::address> ip_address() const;

  // Display: dotted decimal, the name, or "[" RFC 5952 text "]".
  std::string to_string() const;
  // Debug: dotted decimal, the name as a quoted string, or RFC 5952 text.
  std::string debug_string() const;

  friend bool operator==(const Host&, const Host&) = default;
  std::size_t hash() const noexcept;

 private:
  explicit Host(std::variant<Ipv4Bytes, std::string, Ipv6Bytes> value) : value_(std::move(value)) {}
  std::variant<Ipv4Bytes, std::string, Ipv6Bytes> value_;
};

std::ostream& operator<<(std::ostream& out, const Host& host);

// Strict IP literal parsers shared with the rest of the engine: IPv4 as four
// decimal octets without leading zeros; IPv6 in the RFC 4291 forms ("::"
// compression, optional dotted IPv4 tail), no zone index.
std::optional<Host::Ipv4Bytes> parse_ipv4_literal(std::string_view text) noexcept;
std::optional<Host::Ipv6Bytes> parse_ipv6_literal(std::string_view text) noexcept;
// RFC 5952 text of an IPv6 address (no brackets); IPv4-mapped uses a dotted tail.
std::string format_ipv6(const Host::Ipv6Bytes& octets);
std::string format_ipv4(const Host::Ipv4Bytes& octets);

}  // namespace qc::contract

template <>
struct std::hash<qc::contract::Host> {
  std::size_t operator()(const qc::contract::Host& host) const noexcept { return host.hash(); }
};

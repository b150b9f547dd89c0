#pragma once
// The target of a proxied TCP stream or UDP datagram: a Host and a non-zero port.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "contract/errors.h"
#include "contract/host.h"
#include "kit/expected.h"

namespace qc::contract {

class Destination {
 public:
  // Port 0 gives InvalidPort (the host is released).
  static Expected<Destination, NetworkContractError> create(Host host, std::uint16_t port);
  // Host text (no port in it) through Host::parse first, then the port check.
  static Expected<Destination, NetworkContractError> parse(std::string_view host, std::uint16_t port);

  const Host& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }

  // Display: host display form, ":" and the port ("[::1]:53").
  std::string to_string() const;
  // Debug: Destination { host: <host debug>, port: <port> }.
  std::string debug_string() const;

  friend bool operator==(const Destination&, const Destination&) = default;
  std::size_t hash() const noexcept;

 private:
  Destination(Host host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
  Host host_;
  std::uint16_t port_;
};

std::ostream& operator<<(std::ostream& out, const Destination& destination);

// A socket address as a Destination: its IP as an address host (an IPv6 scope
// is lost, IPv4-mapped stays IPv6) and its port; port 0 gives InvalidPort.
Expected<Destination, NetworkContractError> destination_from_socket(const boost::asio::ip::address& address,
                                                                    std::uint16_t port);
Expected<Destination, NetworkContractError> destination_from_socket(const boost::asio::ip::tcp::endpoint& endpoint);
Expected<Destination, NetworkContractError> destination_from_socket(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace qc::contract

template <>
struct std::hash<qc::contract::Destination> {
  std::size_t operator()(const qc::contract::Destination& d) const noexcept { return d.hash(); }
};

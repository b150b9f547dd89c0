/*
 * Builds Destinations from a Host, from host text or from a socket address, and renders them for
 * display, debugging and hashing. Every path goes through create, so port 0 is rejected however a
 * Destination is made.
 */
#include "contract/destination.h"

namespace qc::contract {

Expected<Destination, NetworkContractError> Destination::create(Host host, std::uint16_t port) {
  if (port == 0) return unexpected(NetworkContractError::InvalidPort);
  return Destination(std::move(host), port);
}

// The host is parsed before the port is checked, so ("", 0) gives InvalidHost, not InvalidPort.
Expected<Destination, NetworkContractError> Destination::parse(std::string_view host, std::uint16_t port) {
  auto parsed = Host::parse(host);
  if (!parsed) return unexpected(parsed.error());
  return create(std::move(*parsed), port);
}

std::string Destination::to_string() const { return host_.to_string() + ":" + std::to_string(port_); }

std::string Destination::debug_string() const {
  return "Destination { host: " + host_.debug_string() + ", port: " + std::to_string(port_) + " }";
}

// Combines only the host's hash and the port, which matches the defaulted equality: equal
// destinations hash alike.
std::size_t Destination::hash() const noexcept {
  return host_.hash() * 31 + port_;
}

std::ostream& operator<<(std::ostream& out, const Destination& destination) {
  return out << destination.to_string();
}

// The address's kind decides the host kind through Host::from_address.
Expected<Destination, NetworkContractError> destination_from_socket(const boost::asio::ip::address& address,
                                                                    std::uint16_t port) {
  return Destination::create(Host::from_address(address), port);
}

Expected<Destination, NetworkContractError> destination_from_socket(const boost::asio::ip::tcp::endpoint& endpoint) {
  return destination_from_socket(endpoint.address(), endpoint.port());
}

Expected<Destination, NetworkContractError> destination_from_socket(const boost::asio::ip::udp::endpoint& endpoint) {
  return destination_from_socket(endpoint.address(), endpoint.port());
}

}  // namespace qc::contract

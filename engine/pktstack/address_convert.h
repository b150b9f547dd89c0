#pragma once
// Conversions between Asio addresses and the netstack's, and the log form of an endpoint.

#include <string>

#include <boost/asio/ip/address.hpp>

#include "netstack/address.h"

namespace qc::pktstack {

inline netstack::IpAddr to_netstack_ip(const boost::asio::ip::address& a) {
  if (a.is_v4()) return netstack::IpAddr::v4(a.to_v4().to_bytes().data());
  return netstack::IpAddr::v6(a.to_v6().to_bytes().data());
}

// "1.2.3.4:80" or "[2001:db8::1]:80".
template <class Endpoint>
std::string endpoint_text(const Endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace qc::pktstack

/*
 * Converts addresses between Asio and the netstack by copying raw bytes; the family picks the 4-
 * or 16-byte form, and to_asio_address copies only that many leading bytes of the netstack
 * address.
 */
#pragma once
// Conversions between Asio addresses and the netstack's.

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "netstack/address.h"

namespace qc::pktstack {

inline netstack::IpAddr to_netstack_ip(const boost::asio::ip::address& a) {
  if (a.is_v4()) return netstack::IpAddr::v4(a.to_v4().to_bytes().data());
  return netstack::IpAddr::v6(a.to_v6().to_bytes().data());
}

inline boost::asio::ip::address to_asio_address(const netstack::IpAddr& a) {
  if (a.is_v4()) {
    boost::asio::ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), b.size(), b.begin());
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::copy_n(a.bytes.begin(), b.size(), b.begin());
  return boost::asio::ip::address_v6(b);
}

}  // namespace qc::pktstack

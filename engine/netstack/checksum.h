#pragma once
// Internet checksum (RFC 1071). Sums are taken over bytes as they lie in memory,
// which the one's-complement sum allows; the folded result is stored the same way.

#include <cstddef>
#include <cstdint>

#include "netstack/address.h"

namespace qc::netstack {

// Adds `n` bytes at `p` to a running sum. Odd lengths are padded with a zero byte;
// only the last chunk of a sum may have an odd length.
uint64_t checksum_add(uint64_t sum, const uint8_t* p, size_t n);
// Folds a running sum into the 16-bit one's-complement checksum, ready to memcpy
// into a header (already in network order).
uint16_t checksum_fold(uint64_t sum);
// Running sum of the TCP/UDP/ICMPv6 pseudo-header.
uint64_t pseudo_header_sum(const IpAddr& src, const IpAddr& dst, uint8_t protocol, uint32_t length);

}  // namespace qc::netstack

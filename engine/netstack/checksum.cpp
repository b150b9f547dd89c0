/*
 * Computes the Internet checksum as a 64-bit running sum that callers extend piece by piece and
 * fold once.
 */
#include "netstack/checksum.h"

#include <cstring>

namespace qc::netstack {

uint64_t checksum_add(uint64_t sum, const uint8_t* p, size_t n) {
  // 32-bit words into a 64-bit accumulator: no carry handling inside the loop.
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    sum += uint64_t(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte goes first, as the high byte of a network-order 16-bit word would.
    uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

uint16_t checksum_fold(uint64_t sum) {
  // Two 32-bit folds then three 16-bit folds absorb every carry: 0x1_0000_FFFF becomes 0x10000,
  // then 0x1, giving ~0x1 = 0xFFFE.
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  return uint16_t(~sum & 0xffffu);
}

uint64_t pseudo_header_sum(const IpAddr& src, const IpAddr& dst, uint8_t protocol, uint32_t length) {
  uint64_t sum = checksum_add(0, src.bytes.data(), src.size());
  sum = checksum_add(sum, dst.bytes.data(), dst.size());
  // A 32-bit length, three zeros and the protocol match the IPv6 pseudo-header; IPv4 gets the same
  // sum because its length fits in 16 bits.
  const uint8_t tail[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                           0, 0, 0, protocol};
  return checksum_add(sum, tail, 8);
}

}  // namespace qc::netstack

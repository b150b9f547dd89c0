#include "netstack/checksum.h"

#include <cstring>

namespace qc::netstack {

namespace {
// x + y with the carry out of bit 63 added back in: 2^64 is 1 modulo 0xffff, so
// the sum keeps the one's-complement value of the 16-bit words it stands for.
inline uint64_t add_wrap(uint64_t x, uint64_t y) {
  const uint64_t s = x + y;
  return s + (s < x);
}
}  // namespace

uint64_t checksum_add(uint64_t sum, const uint8_t* p, size_t n) {
  // Whole 64-bit words into two accumulators that run side by side, each with
  // its own count of carries (an add and an add-with-carry per word).
  uint64_t a = sum, b = 0, carries = 0;
  while (n >= 32) {
    uint64_t w[4];
    std::memcpy(w, p, 32);
    a += w[0];
    carries += a < w[0];
    b += w[1];
    carries += b < w[1];
    a += w[2];
    carries += a < w[2];
    b += w[3];
    carries += b < w[3];
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    a += w;
    carries += a < w;
    p += 8;
    n -= 8;
  }
  // The tail of at most seven bytes, as 32- and 16-bit words and a padded last byte.
  uint64_t tail = 0;
  if (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    tail += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    tail += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    tail += w;
  }
  return add_wrap(add_wrap(add_wrap(a, b), carries), tail);
}

uint16_t checksum_fold(uint64_t sum) {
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
  const uint8_t tail[8] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                           0, 0, 0, protocol};
  return checksum_add(sum, tail, 8);
}

}  // namespace qc::netstack

/*
 * Supplies the seeded hash for UDP flow keys and hands out session ids. The ids are non-zero,
 * start at a secure random point, and are never given twice while still held.
 */
#include "tun/udp_tables.h"

#include <sys/random.h>

#include <random>
#include <vector>


namespace qc::tun {

// The first draw is shifted into the upper 32 bits and the second is XORed over the lower ones.
std::uint64_t random_hash_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

// Starts from the seed, then folds every byte of the source endpoint and then the destination
// endpoint in one at a time (XOR, then multiply); the final shift-XOR brings high bits down into
// the low ones.
std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
  std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  auto mix = [&h](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ULL;
  };
  for (const UdpEndpoint* e : {&key.source, &key.destination}) {
    mix(e->data(), e->size());
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

Expected<UdpSessionIds, TunRuntimeError> UdpSessionIds::create() {
  std::uint32_t start = 0;
  // A short read fails the same way as an error does, so the counter never starts from a partly
  // random value.
  if (getrandom(&start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) {
    return unexpected(TunRuntimeError(TunRuntimeError::Kind::RandomnessUnavailable));
  }
  return UdpSessionIds(start);
}

std::uint32_t UdpSessionIds::take() {
  for (;;) {
    // next_ wraps from the largest value to 0, which is skipped; an id still in use is passed
    // over.
    std::uint32_t id = next_++;
    if (id == 0) continue;
    if (in_use_.insert(id).second) return id;
  }
}

}  // namespace qc::tun

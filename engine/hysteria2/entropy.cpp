/*
 * Random bytes come from getentropy, or from a function pointer that tests install in its place.
 * The pointer is atomic, so it can be swapped while other threads are drawing bytes.
 */
#include "hysteria2/entropy.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace qc::hysteria2 {

namespace {
std::atomic<EntropySource> g_source{nullptr};

bool system_entropy(std::span<std::uint8_t> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getentropy takes at most 256 bytes per call, so larger buffers are filled in a loop.
    std::size_t piece = std::min<std::size_t>(256, out.size() - filled);
    if (::getentropy(out.data() + filled, piece) != 0) return false;
    filled += piece;
  }
  return true;
}
}  // namespace

bool fill_secure_random(std::span<std::uint8_t> out) noexcept {
  // An empty buffer succeeds without calling any source.
  if (out.empty()) return true;
  EntropySource source = g_source.load(std::memory_order_acquire);
  return source ? source(out) : system_entropy(out);
}

void set_entropy_source_for_testing(EntropySource source) noexcept {
  g_source.store(source, std::memory_order_release);
}

}  // namespace qc::hysteria2

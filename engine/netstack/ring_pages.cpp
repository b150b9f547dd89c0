/*
 * Keeps released ring mappings on a per-thread list so acquire can hand back one of the same size
 * instead of mapping anew.
 */
#include "netstack/ring_pages.h"

#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace qc::netstack::ring_pages {

namespace {

struct Cache {
  struct Mapping {
    std::uint8_t* pages;
    std::size_t size;
  };
  std::vector<Mapping> waiting;  // the most recently released last
  std::size_t bytes = 0;

  ~Cache() {
    for (const Mapping& mapping : waiting) ::munmap(mapping.pages, mapping.size);
  }
};

thread_local Cache cache;

}  // namespace

std::uint8_t* acquire(std::size_t size) {
  // Newest first, exact size only; erasing through base() of the next reverse iterator removes the
  // element it points at.
  for (auto it = cache.waiting.rbegin(); it != cache.waiting.rend(); ++it) {
    if (it->size != size) continue;
    std::uint8_t* pages = it->pages;
    cache.bytes -= size;
    cache.waiting.erase(std::next(it).base());
    return pages;
  }
  // Anonymous private mappings start zero-filled, as acquire promises.
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(pages);
}

void release(std::uint8_t* pages, std::size_t size, std::size_t written) {
  if (cache.bytes + size > kCachedBytes) {
    ::munmap(pages, size);
    return;
  }
  // Only the written prefix is cleared, which is enough for the waiting mapping to read as zeros
  // like a fresh one.
  std::memset(pages, 0, written < size ? written : size);
  cache.waiting.push_back({pages, size});
  cache.bytes += size;
}

std::size_t cached_bytes() { return cache.bytes; }

}  // namespace qc::netstack::ring_pages

#pragma once
// Mapped pages for connection-sized byte rings, with a small cache of
// released mappings on each thread.
//
// Unmapping costs more than a short connection's whole exchange: the kernel
// flushes the mapping from the TLB of every core this process's threads ran
// on, with an interrupt to each (in a virtual machine, a trip through the
// hypervisor), and the next mapping's pages fault in one by one. A data plane
// that opens and closes connections one after another therefore reuses the
// same few mappings. Bounded: at most kCachedBytes of mappings wait on a
// thread, the rest are unmapped at once, and a thread's cache is unmapped when
// the thread ends. A mapping is zeroed where it was written before it waits,
// so it reads as zeros like a fresh one and keeps no byte of the connection
// that used it.

#include <cstddef>
#include <cstdint>

namespace qc::netstack::ring_pages {

inline constexpr std::size_t kCachedBytes = std::size_t(1) << 20;

// `size` bytes of zeros in pages of their own; null when mapping fails.
std::uint8_t* acquire(std::size_t size);
// Gives back what acquire(size) returned; its first `written` bytes may be non-zero.
void release(std::uint8_t* pages, std::size_t size, std::size_t written);
// Mappings waiting on this thread, in bytes (for tests).
std::size_t cached_bytes();

}  // namespace qc::netstack::ring_pages

#pragma once
// Gives freed heap back to the system. The allocator keeps what it is given
// back and returns to the system only what lies at the top of its heaps, so
// the buffers of a burst of connections stay with the process long after the
// connections ended, however quiet the engine is from then on.

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace qc::kit {

// Bytes the allocator holds freed (0 where it cannot tell).
std::size_t freed_heap_bytes();
// Returns the freed heap's whole pages to the system.
void return_freed_heap();
// Every `period`, returns the freed heap once more than `threshold` bytes were
// freed since the last return. Runs until cancelled.
boost::asio::awaitable<void> return_freed_heap_every(std::chrono::nanoseconds period, std::size_t threshold);

}  // namespace qc::kit

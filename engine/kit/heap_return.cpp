#include "kit/heap_return.h"

#include <malloc.h>

#include <algorithm>

#include "kit/interval.h"

#include <boost/asio/this_coro.hpp>

namespace qc::kit {

std::size_t freed_heap_bytes() {
#if defined(__GLIBC__)
  return ::mallinfo2().fordblks;
#else
  return 0;
#endif
}

void return_freed_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

boost::asio::awaitable<void> return_freed_heap_every(std::chrono::nanoseconds period, std::size_t threshold) {
  Interval interval(co_await boost::asio::this_coro::executor, period);
  co_await interval.tick();  // the first tick is immediate
  // Returned pages still count as freed: only what was freed since the last
  // return (less whatever was taken again meanwhile) counts toward the next.
  std::size_t returned = 0;
  for (;;) {
    co_await interval.tick();
    const std::size_t freed = freed_heap_bytes();
    if (freed > returned + threshold) {
      return_freed_heap();
      returned = freed;
    } else {
      returned = std::min(returned, freed);
    }
  }
}

}  // namespace qc::kit

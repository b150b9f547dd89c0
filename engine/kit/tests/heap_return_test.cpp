/*
 * Checks that freed heap memory goes back to the system, either at once through return_freed_heap
 * or through the return_freed_heap_every coroutine on an io_context. The test compares resident
 * size from resident_kib before and after the return.
 */
#include "kit/heap_return.h"

#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/process_memory.h"

namespace qc::kit {
namespace {

using qc::testing::resident_kib;

// 64 MiB of connection-sized buffers, touched and freed, with small blocks
// still in use between them: the freed heap cannot shrink from its top.
struct FreedBurst {
  // 2048 buffers of 32768 bytes make 64 MiB; memset makes every page resident, and the buffers are
  // freed when the constructor's local vector ends.
  std::vector<std::unique_ptr<char[]>> pins;
  FreedBurst() {
    std::vector<std::unique_ptr<char[]>> buffers;
    for (int i = 0; i < 2048; ++i) {
      buffers.emplace_back(new char[32768]);
      std::memset(buffers.back().get(), 1, 32768);
      pins.emplace_back(new char[64]);
    }
  }
};

// Checks both the GCC sanitizer macros and Clang's __has_feature.
bool sanitized_allocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

TEST(HeapReturn, FreedBuffersGoBackToTheSystemOnceMoreThanTheThresholdIsHeld) {
  if (sanitized_allocator()) GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
  for (const bool periodic : {false, true}) {
    SCOPED_TRACE(periodic ? "every period" : "at once");
    FreedBurst burst;
    const long held = resident_kib();
    // The 48 MiB floor leaves room below the 64 MiB freed.
    EXPECT_GE(freed_heap_bytes(), std::size_t(48) << 20);
    if (periodic) {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, return_freed_heap_every(std::chrono::milliseconds(5), std::size_t(1) << 20),
                            boost::asio::detached);
      io.run_for(std::chrono::milliseconds(100));
    } else {
      return_freed_heap();
    }
    // Resident size must drop by at least 32 MiB (32 × 1024 KiB). The periodic case runs for 100
    // ms with a 5 ms period and a 1 MiB threshold.
    EXPECT_LE(resident_kib(), held - 32 * 1024) << "freed heap still resident";
  }
}

}  // namespace
}  // namespace qc::kit

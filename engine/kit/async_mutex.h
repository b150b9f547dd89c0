#pragma once
// An asynchronous mutual-exclusion lock for tasks (never blocks a thread).
// The guard unlocks when destroyed. Copies share one mutex; any thread.

#include <optional>

#include "kit/semaphore.h"

namespace qc::kit {

using AsyncMutexGuard = SemaphorePermit;

class AsyncMutex {
 public:
  AsyncMutex() : permits_(1) {}

  std::optional<AsyncMutexGuard> try_lock() { return permits_.try_acquire(); }
  // Completes with void(error_code, AsyncMutexGuard); operation_aborted when cancelled.
  template <class Token>
  auto async_lock(Token&& token) {
    return permits_.async_acquire(std::forward<Token>(token));
  }
  boost::asio::awaitable<AsyncMutexGuard> lock() { return permits_.acquire(); }

 private:
  Semaphore permits_;
};

}  // namespace qc::kit

#pragma once
// A counting semaphore with non-blocking and asynchronous acquire. Permits
// are RAII objects that give their permit back when destroyed. Waiters are
// served first come, first served. Copies share one semaphore; any thread.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kit/wait_op.h"

namespace qc::kit {

namespace detail {
struct SemaphoreState : WaitOwner {
  std::size_t permits = 0;
  WaitQueue waiters;
};
}  // namespace detail

// One acquired permit; empty when default-made or moved from.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the permit back now.
  void release();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    state_->permits = permits;
  }

  // A permit when one is free right now.
  std::optional<SemaphorePermit> try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->permits == 0) return std::nullopt;
    --state_->permits;
    return SemaphorePermit(state_);
  }

  // Completes with void(error_code, SemaphorePermit); operation_aborted when cancelled.
  template <class Token>
  auto async_acquire(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, SemaphorePermit)>(
        [state = state_](auto handler) {
          auto op = detail::make_wait_op<SemaphorePermit>(std::move(handler), state);
          if (!op) return;
          std::lock_guard lock(state->mutex);
          if (state->permits > 0) {
            op->try_complete([&](auto&) {
              --state->permits;
              return std::make_tuple(SemaphorePermit(state));
            });
            return;
          }
          state->waiters.push_back(std::move(op));
        },
        token);
  }

  // Waits for a permit (throws operation_aborted when the task is cancelled).
  boost::asio::awaitable<SemaphorePermit> acquire() { co_return co_await async_acquire(boost::asio::use_awaitable); }

  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
  }

  void add_permits(std::size_t count) { release_permits(state_, count); }

 private:
  friend class SemaphorePermit;
  static void release_permits(const std::shared_ptr<detail::SemaphoreState>& state, std::size_t count) {
    std::lock_guard lock(state->mutex);
    state->permits += count;
    while (state->permits > 0 && detail::complete_one<SemaphorePermit>(state->waiters, [&](auto&) {
             --state->permits;
             return std::make_tuple(SemaphorePermit(state));
           })) {
    }
  }

  std::shared_ptr<detail::SemaphoreState> state_;
};

inline void SemaphorePermit::release() {
  if (auto state = std::move(state_)) Semaphore::release_permits(state, 1);
}

}  // namespace qc::kit

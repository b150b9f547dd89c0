#pragma once
// A latest-value watch: one sender replaces the value, any number of
// receivers read it and wait for changes. Usable from any thread; waiters
// are woken on their own event loops. Receivers learn when the sender is gone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kit/errors.h"
#include "kit/wait_op.h"

namespace qc::kit {

template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState : WaitOwner {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitQueue waiters;  // each wait's tag is its receiver's seen version
  // Counts every send and the sender's going away; readable without the lock.
  std::atomic<std::uint64_t> changes{0};
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T value) {
    T old = std::move(value);
    {
      std::lock_guard lock(state_->mutex);
      std::swap(old, state_->value);
      publish_locked();
    }
  }

  // Changes the value in place under the watch's lock (`modify` must not use
  // the watch) and wakes every waiting receiver.
  template <class F>
  void send_modify(F&& modify) {
    std::lock_guard lock(state_->mutex);
    modify(state_->value);
    publish_locked();
  }

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  void publish_locked() {
    ++state_->version;
    state_->changes.fetch_add(1, std::memory_order_release);
    const std::uint64_t version = state_->version;
    while (detail::complete_one<>(state_->waiters, [version](detail::WaitOpBase& op) {
      *static_cast<std::uint64_t*>(op.tag.get()) = version;
      return std::tuple<>();
    })) {
    }
  }
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->changes.fetch_add(1, std::memory_order_release);
    detail::fail_all<>(state_->waiters, KitError::Closed);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other)
      : state_(other.state_), seen_(std::make_shared<std::uint64_t>(other.seen_version())) {}
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
    return state_->value;
  }
  // True when a value was sent that this receiver has not seen.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return *seen_ != state_->version;
  }
  bool sender_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }
  // How many sends (and the sender's going away) the watch has seen, without
  // the lock: while it stays the same, so do the value and the sender's life.
  std::uint64_t changes() const noexcept { return state_->changes.load(std::memory_order_acquire); }

  // Completes with void(error_code) once a value this receiver has not seen
  // is present (marking it seen); KitError::Closed when the sender is gone
  // first; operation_aborted when cancelled.
  template <class Token>
  auto async_changed(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_, seen = seen_](auto handler) {
          auto op = detail::make_wait_op<>(std::move(handler), state);
          if (!op) return;
          op->tag = seen;
          std::lock_guard lock(state->mutex);
          if (*seen != state->version) {
            op->try_complete([&](auto&) {
              *seen = state->version;
              return std::tuple<>();
            });
          } else if (!state->sender_alive) {
            op->try_fail(KitError::Closed);
          } else {
            state->waiters.push_back(std::move(op));
          }
        },
        token);
  }

  // Waits until `predicate(value)` holds, checking the current value first.
  // True when it held; false when the sender went away first.
  template <class Predicate>
  boost::asio::awaitable<bool> wait_until(Predicate predicate) {
    for (;;) {
      if (predicate(borrow_and_update())) co_return true;
      auto [error] = co_await async_changed(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
      if (error) co_return false;
    }
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(std::make_shared<std::uint64_t>(seen)) {}
  std::uint64_t seen_version() const {
    std::lock_guard lock(state_->mutex);
    return *seen_;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<std::uint64_t> seen_;  // guarded by the watch's mutex
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

// A sender holding `initial` and a first receiver that has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace qc::kit

#pragma once
// A bounded multi-producer, single-consumer channel. Senders either try
// without waiting (full and closed told apart, the value handed back) or
// reserve a slot asynchronously and then send into it without failing. The
// receiver waits for readiness and takes items without waiting, so a wait
// that loses a race never holds an item. Any thread.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "kit/errors.h"
#include "kit/expected.h"
#include "kit/wait_op.h"

namespace qc::kit {

enum class TrySendError { Full, Closed };
enum class TryReceiveError { Empty, Closed };

// A refused try_send: why, and the value back.
template <class T>
struct TrySendFailure {
  TrySendError reason;
  T value;
};

namespace detail {
template <class T>
struct ChannelState : WaitOwner {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::size_t capacity;
  std::deque<T> items;
  std::size_t reserved = 0;
  std::size_t senders = 0;  // live senders and permits
  bool receiver_open = true;
  WaitQueue ready_waiters;    // the receiver's readiness waits
  WaitQueue reserve_waiters;  // senders waiting for a slot

  std::size_t available() const { return capacity - items.size() - reserved; }
};
}  // namespace detail

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

// One reserved slot; send() fills it and never fails. Destroyed unused, the
// slot goes back. While it lives, the channel counts as having a sender.
template <class T>
class ChannelPermit {
 public:
  ChannelPermit() = default;
  ChannelPermit(ChannelPermit&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelPermit& operator=(ChannelPermit&& other) noexcept {
    if (this != &other) {
      give_back();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelPermit() { give_back(); }

  bool valid() const noexcept { return state_ != nullptr; }
  explicit operator bool() const noexcept { return valid(); }

  // Puts `value` into the reserved slot (dropped if the receiver is gone).
  void send(T value) {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> dropped;
    std::lock_guard lock(state->mutex);
    --state->reserved;
    if (state->receiver_open) {
      state->items.push_back(std::move(value));
      wake_receiver(*state);
    } else {
      dropped.emplace(std::move(value));
    }
    leave(*state);
  }

 private:
  friend class ChannelSender<T>;
  explicit ChannelPermit(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static void wake_receiver(detail::ChannelState<T>& state) {
    detail::complete_one<>(state.ready_waiters, [](auto&) { return std::tuple<>(); });
  }
  // A sender or permit leaves; the last one closes the channel for the receiver.
  static void leave(detail::ChannelState<T>& state) {
    if (--state.senders == 0) wake_receiver(state);
  }
  void give_back() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    --state->reserved;
    hand_out_slots(state);
    leave(*state);
  }

 public:
  // Internal: gives free slots to waiting reservers (owner's mutex held).
  static void hand_out_slots(const std::shared_ptr<detail::ChannelState<T>>& state) {
    while (state->receiver_open && state->available() > 0 &&
           detail::complete_one<ChannelPermit<T>>(state->reserve_waiters, [&](auto&) {
             ++state->reserved;
             ++state->senders;
             return std::make_tuple(ChannelPermit<T>(state));
           })) {
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& other) : state_(other.state_) { join(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) *this = ChannelSender(other);
    return *this;
  }
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { leave(); }

  // Sends without waiting: Full when no slot is free, Closed when the receiver is gone.
  Expected<void, TrySendFailure<T>> try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return unexpected(TrySendFailure<T>{TrySendError::Closed, std::move(value)});
    if (state_->available() == 0) return unexpected(TrySendFailure<T>{TrySendError::Full, std::move(value)});
    state_->items.push_back(std::move(value));
    ChannelPermit<T>::wake_receiver(*state_);
    return {};
  }

  // try_send for a run of values, under one lock and with one wake-up: moves
  // values[from..] into free slots in order and returns how many it took (0
  // when none is free); Closed when the receiver is gone (nothing taken).
  Expected<std::size_t, TrySendError> try_send_some(std::span<T> values) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return unexpected(TrySendError::Closed);
    const std::size_t n = std::min(values.size(), state_->available());
    for (std::size_t i = 0; i < n; ++i) state_->items.push_back(std::move(values[i]));
    if (n > 0) ChannelPermit<T>::wake_receiver(*state_);
    return n;
  }

  // Completes with void(error_code, ChannelPermit<T>) once a slot is reserved;
  // KitError::Closed when the receiver is gone; operation_aborted when cancelled.
  template <class Token>
  auto async_reserve(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, ChannelPermit<T>)>(
        [state = state_](auto handler) {
          auto op = detail::make_wait_op<ChannelPermit<T>>(std::move(handler), state);
          if (!op) return;
          std::lock_guard lock(state->mutex);
          if (!state->receiver_open) {
            op->try_fail(KitError::Closed);
          } else if (state->available() > 0 && state->reserve_waiters.empty()) {
            op->try_complete([&](auto&) {
              ++state->reserved;
              ++state->senders;
              return std::make_tuple(ChannelPermit<T>(state));
            });
          } else {
            state->reserve_waiters.push_back(std::move(op));
          }
        },
        token);
  }

  // Waits for a slot and sends; the value comes back when the receiver is gone.
  boost::asio::awaitable<Expected<void, T>> send(T value) {
    auto [error, permit] = co_await async_reserve(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return unexpected(std::move(value));
    permit.send(std::move(value));
    co_return Expected<void, T>();
  }

  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  friend class ChannelReceiver<T>;
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { join(); }
  void join() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void leave() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    ChannelPermit<T>::leave(*state);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close_and_drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close_and_drop(); }

  // Takes the next item: Empty when none waits, Closed when none waits and
  // every sender (and permit) is gone.
  Expected<T, TryReceiveError> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return unexpected(state_->senders == 0 ? TryReceiveError::Closed : TryReceiveError::Empty);
    }
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    ChannelPermit<T>::hand_out_slots(state_);
    return value;
  }

  // try_receive for up to `max` items, under one lock: appends them to `out`
  // in order and returns how many; Empty and Closed as try_receive.
  Expected<std::size_t, TryReceiveError> try_receive_some(std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return unexpected(state_->senders == 0 ? TryReceiveError::Closed : TryReceiveError::Empty);
    }
    const std::size_t n = std::min(max, state_->items.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    ChannelPermit<T>::hand_out_slots(state_);
    return n;
  }

  // Completes with void(error_code) when an item waits or every sender is
  // gone (then try_receive tells which); operation_aborted when cancelled.
  // Nothing is taken from the channel, so a cancelled or losing wait loses nothing.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_](auto handler) {
          auto op = detail::make_wait_op<>(std::move(handler), state);
          if (!op) return;
          std::lock_guard lock(state->mutex);
          if (!state->items.empty() || state->senders == 0) {
            op->try_complete([](auto&) { return std::tuple<>(); });
          } else {
            state->ready_waiters.push_back(std::move(op));
          }
        },
        token);
  }

  // The next item, or nothing once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      auto item = try_receive();
      if (item) co_return std::optional<T>(std::move(*item));
      if (item.error() == TryReceiveError::Closed) co_return std::nullopt;
      co_await async_wait_ready(boost::asio::use_awaitable);
    }
  }

  // Refuses new items; those already queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    detail::fail_all<ChannelPermit<T>>(state_->reserve_waiters, KitError::Closed);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void close_and_drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state->mutex);
    state->receiver_open = false;
    dropped.swap(state->items);
    detail::fail_all<ChannelPermit<T>>(state->reserve_waiters, KitError::Closed);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items (queued plus reserved; 0 counts as 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace qc::kit
